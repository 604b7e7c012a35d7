// export_matter_pdf as the page calls it: a real quorvane-testhost on loopback, a real
// encrypted database (migrated from a plain one the test fills), the file read back with
// poppler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "../db/db_fixture.h"
#include "../lib/app_fixture.h"
#include "common/files.h"
#include "common/json.h"
#include "db/statements.h"
#include "export/pdf_layout.h"
#include "host_client.h"
#include "host_process.h"
#include "lib/export_command.h"
#include "pdf_reader.h"
#include "test_images.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ExportCommandTest : public ::testing::Test {
 protected:
  // Fills a plain database that the host migrates at start: a matter without messages and
  // one with a short conversation; `has_logo` is stored when given.
  void start(const std::optional<std::string>& has_logo = std::nullopt,
             const std::vector<std::string>& env = {}) {
    {
      const Connection db = must(Connection::open(dir_.path() / "quorvane.db"));
      must(apply_schema(db));
      empty_id_ = must(insert_matter(db, "Empty matter")).id;
      talk_id_ = must(insert_matter(db, "Tallard v. Meridian")).id;
      must(insert_message(db, talk_id_, "user", "What does \u201Csection 9\u201D say?", {}));
      must(insert_message(db, talk_id_, "assistant", "It allows termination on notice.",
                          {{"d1", "MSA.pdf", "passage 3", "Either party may terminate\u2026"}}));
      if (has_logo) must(upsert_setting(db, "has_logo", *has_logo));
    }
    host_.emplace(dir_.path(), true, std::vector<std::string>{}, env);
    client_ = HostClient(host_->line());
  }

  std::string export_args(const std::string& matter_id, const fs::path& dest) const {
    Json args = Json::object();
    args["matterId"] = matter_id;
    args["destPath"] = dest.string();
    return args.dump();
  }
  // Exports the matter to `file` in the output folder; the command must answer null.
  fs::path export_ok(const std::string& matter_id, const std::string& file) const {
    const fs::path dest = out_dir() / file;
    EXPECT_EQ(client_.ok("export_matter_pdf", export_args(matter_id, dest)), Json(nullptr));
    return dest;
  }
  Json audit_log() const { return client_.ok("list_audit_log"); }
  fs::path out_dir() const {
    fs::create_directories(dir_.path() / "out");
    return dir_.path() / "out";
  }

  TempDir dir_;
  std::optional<HostProcess> host_;
  HostClient client_;
  std::string empty_id_, talk_id_;
};

TEST_F(ExportCommandTest, WritesTheConversationAndRecordsEachExport) {
  start();
  const fs::path dest = export_ok(talk_id_, "Tallard.pdf");

  const PdfText text = read_pdf_text(dest);
  ASSERT_EQ(text.pages.size(), 1u);
  EXPECT_DOUBLE_EQ(text.pages[0].width, 612.0);
  EXPECT_DOUBLE_EQ(text.pages[0].height, 792.0);
  ASSERT_NE(text.find("Tallard"), nullptr);
  EXPECT_NEAR(text.find("Tallard")->baseline_mm(), 259.4, 0.01);
  EXPECT_EQ(text.line_of("You"), std::vector<std::string>{"You"});
  EXPECT_EQ(text.line_of("What"),
            (std::vector<std::string>{"What", "does", "\"section", "9\"", "say?"}));
  EXPECT_EQ(text.line_of("Quorvane"), std::vector<std::string>{"Quorvane"});
  EXPECT_EQ(text.line_of("SOURCES"), std::vector<std::string>{"SOURCES"});
  EXPECT_EQ(text.line_of("MSA.pdf"),
            (std::vector<std::string>{"-", "MSA.pdf", "-", "passage", "3"}));
  EXPECT_NE(text.find("terminate..."), nullptr);

  Json log = audit_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["matterId"], talk_id_);
  EXPECT_EQ(log[0]["action"], "conversation_exported");
  EXPECT_EQ(log[0]["destination"], "local");
  EXPECT_EQ(log[0]["model"], Json(nullptr));
  EXPECT_EQ(log[0]["detail"], "Tallard v. Meridian");

  // The same path again: the file is replaced (a new one renamed over it), a second entry.
  const ino_t first = inode_of(dest);
  export_ok(talk_id_, "Tallard.pdf");
  EXPECT_NE(inode_of(dest), first);
  EXPECT_EQ(audit_log().size(), 2u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dest.parent_path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"Tallard.pdf"});  // no temporary file behind
}

// The page's flow: the save dialog's answer is the path the command gets; a cancelled dialog
// sends no command.
TEST_F(ExportCommandTest, ThePageExportsWhereTheSaveDialogAnswers) {
  start();
  const fs::path dest = out_dir() / "chosen.pdf";
  const std::string dialog_args =
      R"({"defaultName":"Tallard v. Meridian.pdf","filters":[{"name":"PDF","extensions":["pdf"]}]})";
  client_.answer_dialogs(std::nullopt, dest.string());
  const Json chosen = client_.ok("dialog.save", dialog_args);
  ASSERT_EQ(chosen, Json(dest.string()));
  EXPECT_EQ(client_.ok("export_matter_pdf", export_args(talk_id_, chosen.get<std::string>())),
            Json(nullptr));
  EXPECT_EQ(read_pdf_text(dest).pages.size(), 1u);

  client_.answer_dialogs(std::nullopt, std::nullopt);
  EXPECT_EQ(client_.ok("dialog.save", dialog_args), Json(nullptr));
  EXPECT_EQ(audit_log().size(), 1u);
}

TEST_F(ExportCommandTest, AMatterWithoutMessagesIsOnePageWithTheNote) {
  start();
  const PdfText text = read_pdf_text(export_ok(empty_id_, "empty.pdf"));
  ASSERT_EQ(text.pages.size(), 1u);
  const auto* date = text.find("Generated");
  const auto* note = text.find("No");
  ASSERT_TRUE(date && note);
  EXPECT_NEAR(date->baseline_mm(), 259.4 - 4.28625, 0.01);
  EXPECT_NEAR(note->baseline_mm(), 259.4 - 4.28625 - 8 - 5.23875, 0.01);
  EXPECT_EQ(text.line_of("No"), (std::vector<std::string>{"No", "conversation", "yet."}));
  EXPECT_EQ(audit_log()[0]["detail"], "Empty matter");
}

// The date line is in the host's local time zone, here 14 hours ahead of UTC (a POSIX zone
// rule, so no time zone database is needed), with English month names.
TEST_F(ExportCommandTest, TheDateLineIsInTheLocalTimeZone) {
  start(std::nullopt, {"TZ=QVT-14", "LC_ALL=C"});
  auto local_text = [](std::time_t t) {
    t += 14 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return "Generated " + format_pdf_date(tm);
  };
  const std::string before = local_text(std::time(nullptr));
  const PdfText text = read_pdf_text(export_ok(talk_id_, "dated.pdf"));
  const std::string after = local_text(std::time(nullptr));
  std::string line;
  for (const auto& word : text.line_of("Generated")) line += (line.empty() ? "" : " ") + word;
  EXPECT_TRUE(line == before || line == after) << line << " / " << before;
}

TEST_F(ExportCommandTest, FailuresWriteNothingAndRecordNothing) {
  start();
  const fs::path folder = out_dir() / "a-folder";
  fs::create_directory(folder);
  struct Case {
    const char* name;
    std::string args;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"unknown matter", export_args("no-such-id", out_dir() / "x.pdf"),
       "That matter no longer exists."},
      {"folder missing", export_args(talk_id_, out_dir() / "missing" / "x.pdf"),
       "Could not write PDF: No such file or directory"},
      {"a folder in the way", export_args(talk_id_, folder), "Could not write PDF: Is a directory"},
      {"no destination", "{\"matterId\":\"" + talk_id_ + "\"}",
       "invalid args `destPath` for command `export_matter_pdf`: command export_matter_pdf "
       "missing required key destPath"},
      {"destination not text", "{\"matterId\":\"" + talk_id_ + "\",\"destPath\":7}",
       "invalid args `destPath` for command `export_matter_pdf`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = client_.refused("export_matter_pdf", c.args);
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
  }
  EXPECT_FALSE(fs::exists(out_dir() / "x.pdf"));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(audit_log().size(), 0u);
}

TEST_F(ExportCommandTest, ALinkIsWrittenThroughAndALongNameWorks) {
  start();
  fs::create_directory(out_dir() / "real");
  std::ofstream(out_dir() / "real" / "target.pdf") << "old";
  fs::create_symlink("real/target.pdf", out_dir() / "link.pdf");
  export_ok(talk_id_, "link.pdf");
  EXPECT_TRUE(fs::is_symlink(out_dir() / "link.pdf"));
  EXPECT_NE(read_pdf_text(out_dir() / "real" / "target.pdf").find("Tallard"), nullptr);

  const std::string name = std::string(246, 'n') + ".pdf";  // 250 bytes
  EXPECT_NE(read_pdf_text(export_ok(talk_id_, name)).find("Tallard"), nullptr);
  EXPECT_EQ(audit_log().size(), 2u);
}

// A FIFO is refused at once (opening it to write would wait for a reader), a device node is
// refused and stays the node it was: nothing is written and nothing recorded.
TEST_F(ExportCommandTest, ADestinationThatIsNotARegularFileIsRefusedAndLeftAlone) {
  start();
  const fs::path fifo = out_dir() / "fifo.pdf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, out_dir() / "to-fifo.pdf");
  std::vector<fs::path> refused = {fifo, out_dir() / "to-fifo.pdf"};
  // A copy of /dev/null's node, made only as root; the real one is never touched.
  const fs::path device = out_dir() / "null.pdf";
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    refused.push_back(device);
  } else {
    std::cout << "[ NOTE     ] not root: no device node made, the device case is skipped\n";
  }
  for (const fs::path& dest : refused) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(client_.refused("export_matter_pdf", export_args(talk_id_, dest)),
              "Could not write PDF: not a regular file");
  }
  struct stat info {};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  if (refused.size() == 3) {
    ASSERT_EQ(lstat(device.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(info.st_rdev, makedev(1, 3));
  }
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(out_dir()), {})),
            refused.size());
  EXPECT_EQ(audit_log().size(), 0u);
}

TEST_F(ExportCommandTest, TheStoredLogoIsPlacedWhenItCanBeRead) {
  start();
  const fs::path png = dir_.path() / "logo.png";
  std::ofstream(png, std::ios::binary) << encode_logo(200, 100, true);
  Json args = Json::object();
  args["path"] = png.string();
  client_.ok("set_logo", args.dump());

  const fs::path with_logo = export_ok(talk_id_, "with.pdf");
  const auto images = list_pdf_images(with_logo);
  ASSERT_EQ(images.size(), 2u);  // the picture and its soft mask
  EXPECT_EQ(images[0].page, 1);
  EXPECT_EQ(images[0].width, 200);
  EXPECT_EQ(images[0].height, 100);
  EXPECT_NEAR(images[0].y_ppi, 159, 1);  // 100 pixels over 16 mm
  EXPECT_EQ(images[0].x_ppi, images[0].y_ppi);
  EXPECT_NEAR(read_pdf_text(with_logo).find("Tallard")->baseline_mm(), 237.4, 0.01);

  // "has_logo" still true, the file gone: no logo and no error.
  fs::remove(dir_.path() / "logo.bin");
  const fs::path without = export_ok(talk_id_, "without.pdf");
  EXPECT_TRUE(list_pdf_images(without).empty());
  EXPECT_NEAR(read_pdf_text(without).find("Tallard")->baseline_mm(), 259.4, 0.01);
  EXPECT_EQ(audit_log().size(), 2u);
}

TEST_F(ExportCommandTest, OnlyTheExactValueTrueAsksForTheLogo) {
  for (const char* value : {"TRUE", "yes"}) {
    SCOPED_TRACE(value);
    start(value);
    std::ofstream(dir_.path() / "logo.bin", std::ios::binary) << encode_logo(20, 10, false);
    EXPECT_TRUE(list_pdf_images(export_ok(talk_id_, "x.pdf")).empty());
    host_.reset();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
  }
}

// In process, with a shell whose data directory can fail and a lock that can be poisoned.
class ExportCommandInProcessTest : public AppTest {
 protected:
  std::string matter_id() {
    std::string id;
    with_db([&](const Connection& db) { id = must(insert_matter(db, "M")).id; });
    return id;
  }
  std::size_t audit_count() {
    std::size_t count = 0;
    with_db([&](const Connection& db) { count = must(select_audit_entries(db, 100)).size(); });
    return count;
  }
  fs::path dest() const { return dir_.path() / "out.pdf"; }
};

TEST_F(ExportCommandInProcessTest, TheLogoPathIsResolvedOnlyWhenTheLogoIsWanted) {
  const std::string id = matter_id();
  host_.fail_resolving("no home folder");
  ASSERT_TRUE(export_matter_pdf(host_, db(), id, dest().string()));  // no has_logo: not needed
  EXPECT_TRUE(fs::exists(dest()));
  fs::remove(dest());

  with_db([](const Connection& db) { must(upsert_setting(db, "has_logo", "true")); });
  const auto failed = export_matter_pdf(host_, db(), id, dest().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no home folder");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(audit_count(), 1u);
}

TEST_F(ExportCommandInProcessTest, APathWithANulInsideNamesNoFile) {
  const std::string id = matter_id();
  const std::string path = (dir_.path() / "out.pdf").string() + std::string(1, '\0') + "x";
  const auto failed = export_matter_pdf(host_, db(), id, path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not write PDF: Invalid argument");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(audit_count(), 0u);
}

// A matter name over the format's string limit exports like any other: the file replaces the
// old one, its title is what the limit holds of the name, and the export is audited.
TEST_F(ExportCommandInProcessTest, AMatterNameOverThePdfStringLimitExports) {
  std::string id;
  with_db([&](const Connection& db) { id = must(insert_matter(db, std::string(70'000, 'x'))).id; });
  std::ofstream(dest()) << "old";
  const auto exported = export_matter_pdf(host_, db(), id, dest().string());
  ASSERT_TRUE(exported) << exported.error();
  const std::string info = testing::run_output("pdfinfo '" + dest().string() + "'");
  EXPECT_NE(info.find("Title:           " + std::string(65'535, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(audit_count(), 1u);
}

TEST_F(ExportCommandInProcessTest, APoisonedLockStopsTheExportBeforeAnythingIsWritten) {
  const std::string id = matter_id();
  try {
    auto held = db().lock();
    throw std::runtime_error("a task died inside");
  } catch (const std::runtime_error&) {
  }
  const auto failed = export_matter_pdf(host_, db(), id, dest().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(fs::exists(dest()));
}

}  // namespace
}  // namespace quorvane::testing

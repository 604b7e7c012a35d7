// reindex_document through the dispatcher: the strict checks in their order, a successful
// replacement with its audit entry, and every failure leaving the stored passages as they
// were.
#include <filesystem>
#include <fstream>

#include "documents_fixture.h"
#include "lib/app.h"
#include "lib/reindex.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

class ReindexTest : public DocumentsTest {
 protected:
  // A copy of a fixture (or of given text) in the test's folder, imported; returns its id.
  std::string imported_copy(const std::string& name, const std::string& source) {
    const fs::path target = dir_.path() / name;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return import({target.string()})[0]["id"];
  }
  std::string imported_words(const std::string& name, int words) {
    const fs::path target = dir_.path() / name;
    {
      std::ofstream out(target);
      for (int i = 0; i < words; ++i) out << "term" << i << ' ';
    }
    return import({target.string()})[0]["id"];
  }
  std::vector<std::string> texts_of(const std::string& id) {
    std::vector<std::string> texts;
    for (const auto& row : chunks_of(id)) texts.push_back(row.text);
    return texts;
  }
  std::size_t reindex_entries() {
    std::size_t n = 0;
    for (const auto& entry : audit()) n += entry.action == "document_reindexed";
    return n;
  }
};

TEST_F(ReindexTest, ReplacesThePassagesWithTheFilesCurrentText) {
  const std::string id = imported_words("notes.txt", 200);
  ASSERT_EQ(chunks_of(id).size(), 2U);
  {
    std::ofstream out(dir_.path() / "notes.txt");
    for (int i = 0; i < 331; ++i) out << "fresh" << i << ' ';
  }
  Answer answer = reindex(id);
  ASSERT_TRUE(answer.ok) << answer.text;
  Json document = Json::parse(answer.text);
  EXPECT_EQ(document["id"], id);
  EXPECT_EQ(document["chunkCount"], 3);
  const auto rows = chunks_of(id);
  ASSERT_EQ(rows.size(), 3U);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ordinal, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].text.rfind("fresh", 0), 0U);
  }
  const auto entries = audit();
  EXPECT_EQ(entries[0].action, "document_reindexed");
  EXPECT_EQ(entries[0].detail, "notes.txt (3 passage(s))");
  EXPECT_EQ(entries[0].model, "nomic-embed-text");
  EXPECT_EQ(entries[0].matter_id, matter_);
}

TEST_F(ReindexTest, DocumentImportedWithoutServerGetsItsPassages) {
  setting("ollama_url", "http://127.0.0.1:1");  // nothing listens there
  std::string id = import({fixture("lease.txt")})[0]["id"];
  ASSERT_TRUE(chunks_of(id).empty());
  setting("ollama_url", ollama_.url());
  Answer answer = reindex(id);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_GT(Json::parse(answer.text)["chunkCount"], 0);
}

TEST_F(ReindexTest, DemoDocumentHasNoFile) {
  std::string demo_id;
  with_db([&](const Connection& db) {
    auto matters = select_matters(db);
    ASSERT_TRUE(matters);
    for (const auto& matter : *matters) {
      auto documents = select_documents(db, matter.id);
      ASSERT_TRUE(documents);
      for (const auto& doc : *documents) {
        if (!doc.path) demo_id = doc.id;
      }
    }
  });
  ASSERT_FALSE(demo_id.empty());
  const auto before = texts_of(demo_id);
  EXPECT_EQ(error_text(app(), "reindex_document", Json({{"documentId", demo_id}}).dump()),
            kNoStoredFileText);
  EXPECT_EQ(texts_of(demo_id), before);
  EXPECT_EQ(ollama_.request_count("/api/tags"), 0);
}

TEST_F(ReindexTest, UnknownDocumentAndServerDown) {
  EXPECT_EQ(reindex("no-such-id").text, kDocumentGoneText);
  const std::string id = imported_words("notes.txt", 10);
  ollama_.stop();
  EXPECT_EQ(reindex(id).text, kReindexEngineUnreachableText);
  EXPECT_EQ(chunks_of(id).size(), 1U);
}

// Each file turns bad after its import; the command says why and the old passages stay.
struct BadFile {
  const char* name;
  const char* original;     // fixture imported first, "" for 200 words of text
  const char* replacement;  // fixture copied over the file, "" to remove it, "/" for a folder
  const char* error_start;
};

class ReindexBadFile : public ReindexTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ReindexBadFile, FailsClearlyAndKeepsThePassages) {
  const BadFile& c = GetParam();
  const fs::path file = dir_.path() / c.name;
  const std::string id = *c.original == '\0' ? imported_words(c.name, 200)
                                             : imported_copy(c.name, fixture(c.original));
  const auto before = texts_of(id);
  ASSERT_FALSE(before.empty());
  fs::remove(file);
  if (std::string(c.replacement) == "/") {
    fs::create_directory(file);
  } else if (*c.replacement != '\0') {
    fs::copy_file(fixture(c.replacement), file);
  }
  Answer answer = reindex(id);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text.rfind(c.error_start, 0), 0U) << answer.text;
  EXPECT_EQ(texts_of(id), before);
  EXPECT_EQ(reindex_entries(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Reindex, ReindexBadFile,
    ::testing::Values(
        BadFile{"moved.txt", "", "", "No such file or directory"},
        BadFile{"folder.txt", "", "/", "Is a directory"},
        BadFile{"latin.txt", "", "latin1.txt", "stream did not contain valid UTF-8"},
        BadFile{"locked.pdf", "lease.pdf", "lease-password.pdf", "PDF parse error: "},
        BadFile{"damaged.pdf", "lease.pdf", "damaged.pdf", "PDF parse error: "},
        BadFile{"empty.docx", "lease.docx", "no-document.docx",
                "specified file not found in archive"},
        BadFile{"scan.pdf", "lease.pdf", "scanned.pdf",
                "No searchable text found in this file \u2014 it may be a scanned image or "
                "empty."}),
    [](const auto& param_info) {
      std::string name = param_info.param.name;
      return name.substr(0, name.find('.'));
    });

TEST_F(ReindexTest, EmbeddingFailureMidWayKeepsTheOldPassages) {
  const std::string id = imported_words("notes.txt", 200);
  const auto before = texts_of(id);
  {
    std::ofstream out(dir_.path() / "notes.txt");
    for (int i = 0; i < 800; ++i) out << "fresh" << i << ' ';  // five passages
  }
  Answer answer = with_embeddings_failing_after(2, [&] { return reindex(id); });
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Ollama embeddings HTTP 500 Internal Server Error");
  EXPECT_EQ(texts_of(id), before);
  EXPECT_EQ(reindex_entries(), 0U);
}

TEST_F(ReindexTest, StopBeforeTheNextPassageKeepsTheOldPassages) {
  const std::string id = imported_words("notes.txt", 200);
  const auto before = texts_of(id);
  {
    std::ofstream out(dir_.path() / "notes.txt");
    for (int i = 0; i < 800; ++i) out << "fresh" << i << ' ';  // five passages
  }
  const int embeddings = ollama_.request_count("/api/embeddings");
  auto result = stopped_at_first_embedding(
      [&](std::stop_token stop) { return reindex_document(db(), *keychain_, id, stop); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kClosingText);
  EXPECT_EQ(ollama_.request_count("/api/embeddings"), embeddings + 1);
  EXPECT_EQ(texts_of(id), before);
  EXPECT_EQ(reindex_entries(), 0U);
}

TEST_F(ReindexTest, StopDuringTheProbeIsNotAnUnreachableServer) {
  const std::string id = imported_words("notes.txt", 200);
  const auto before = texts_of(id);
  auto result = stopped_at_first_request("/api/tags", [&](std::stop_token stop) {
    return reindex_document(db(), *keychain_, id, stop);
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kClosingText);
  EXPECT_EQ(texts_of(id), before);
}

TEST_F(ReindexTest, DatabaseErrorWhileReplacingKeepsTheOldPassages) {
  const std::string id = imported_words("notes.txt", 200);
  const auto before = texts_of(id);
  {
    std::ofstream out(dir_.path() / "notes.txt");
    for (int i = 0; i < 331; ++i) out << "fresh" << i << ' ';
  }
  // The third new passage cannot be inserted.
  with_db([&](const Connection& db) {
    ASSERT_TRUE(
        db.execute_batch("CREATE TRIGGER refuse_third BEFORE INSERT ON chunks WHEN NEW.ordinal = 3 "
                         "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;"));
  });
  Answer answer = reindex(id);
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("refused for the test"), std::string::npos) << answer.text;
  EXPECT_EQ(texts_of(id), before);
  EXPECT_EQ(reindex_entries(), 0U);
  // The connection is usable afterwards: no transaction was left open.
  with_db(
      [&](const Connection& db) { EXPECT_TRUE(db.execute_batch("DROP TRIGGER refuse_third;")); });
  EXPECT_TRUE(reindex(id).ok);
}

}  // namespace
}  // namespace quorvane::testing

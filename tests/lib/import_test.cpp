// import_documents through the dispatcher against the local model server stand-in: real
// fixture files, passages and their ordinals, the one audit entry, the server down, and bad
// files skipped quietly.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../rag/oversized_files.h"
#include "documents_fixture.h"
#include "lib/app.h"
#include "lib/import.h"
#include "rag/chunking.h"
#include "rag/extract.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

std::size_t expected_passages(const std::string& path) {
  return chunk_text(extract_document_text(path).value()).size();
}

TEST_F(DocumentsTest, ImportStoresEveryPassageOfEachFixtureAndOneEntry) {
  const std::vector<std::string> paths = {fixture("lease.pdf"), fixture("lease.docx"),
                                          fixture("lease.txt"), fixture("astral.md")};
  Json documents = import(paths);
  ASSERT_EQ(documents.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(documents[i]["name"], fs::path(paths[i]).filename().string());
    EXPECT_EQ(documents[i]["path"], paths[i]);
    EXPECT_EQ(documents[i]["matterId"], matter_);
    const auto expected = expected_passages(paths[i]);
    EXPECT_GT(expected, 0U);
    EXPECT_EQ(documents[i]["chunkCount"], expected);
    const auto rows = chunks_of(documents[i]["id"]);
    ASSERT_EQ(rows.size(), expected);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(rows[k].ordinal, static_cast<std::int64_t>(k + 1));
      EXPECT_EQ(rows[k].embedding, standin_embedding(rows[k].text));
    }
  }
  const auto entries = audit();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].action, "documents_imported");
  EXPECT_EQ(entries[0].destination, "local");
  EXPECT_EQ(entries[0].model, "nomic-embed-text");
  EXPECT_EQ(entries[0].matter_id, matter_);
  EXPECT_EQ(entries[0].detail, "4 file(s): lease.pdf, lease.docx, lease.txt, astral.md");
}

TEST_F(DocumentsTest, ImportWithTheServerDownKeepsDocumentsWithoutPassages) {
  ollama_.stop();
  Json documents = import({fixture("lease.txt"), fixture("lease.pdf"), fixture("astral.md")});
  ASSERT_EQ(documents.size(), 3U);
  for (const auto& document : documents) {
    EXPECT_EQ(document["chunkCount"], 0);
    EXPECT_TRUE(chunks_of(document["id"]).empty());
  }
  const auto entries = audit();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].model, std::nullopt);
  EXPECT_EQ(entries[0].detail, "3 file(s): lease.txt, lease.pdf, astral.md");
}

TEST_F(DocumentsTest, EmptyImportProbesAndStoresNothing) {
  Json documents = import({});
  EXPECT_TRUE(documents.empty());
  EXPECT_EQ(ollama_.request_count("/api/tags"), 1);
  EXPECT_TRUE(audit().empty());
}

// Files whose text cannot be read are added without passages; the import goes on and says
// nothing about them, and the one good file beside them is indexed.
TEST_F(DocumentsTest, UnreadableFilesAreAddedWithoutPassages) {
  const fs::path vanished = dir_.path() / "vanished.txt";
  std::ofstream(vanished) << "gone before it is read";
  fs::remove(vanished);
  const std::vector<std::string> bad = {fixture("lease-password.pdf"), fixture("damaged.pdf"),
                                        fixture("no-document.docx"),   fixture("latin1.txt"),
                                        dir_.path().string() + "/",    vanished.string(),
                                        fixture("scanned.pdf"),        fixture("make_fixtures.sh")};
  std::vector<std::string> paths = bad;
  paths.push_back(fixture("lease.txt"));
  Json documents = import(paths);
  ASSERT_EQ(documents.size(), paths.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(documents[i]["chunkCount"], 0) << bad[i];
  }
  EXPECT_GT(documents.back()["chunkCount"], 0);
  EXPECT_EQ(audit().size(), 1U);
}

TEST_F(DocumentsTest, PassagesWhoseEmbeddingFailsAreSkipped) {
  // 331 words: three passages; every embedding after the first fails.
  const fs::path file = dir_.path() / "words.txt";
  {
    std::ofstream out(file);
    for (int i = 0; i < 331; ++i) out << "word" << i << ' ';
  }
  Answer answer = with_embeddings_failing_after(1, [&] {
    Json args = {{"matterId", matter_}, {"paths", {file.string()}}};
    return call(app(), "import_documents", args.dump());
  });
  ASSERT_TRUE(answer.ok) << answer.text;
  Json documents = Json::parse(answer.text);
  EXPECT_EQ(documents[0]["chunkCount"], 1);
  const auto rows = chunks_of(documents[0]["id"]);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].ordinal, 1);
  EXPECT_EQ(ollama_.request_count("/api/embeddings"), 3);
}

// Files too big to read and a FIFO named as a PDF are ordinary unreadable files: the import
// answers within seconds, goes on past them, writes its audit entry, and the store (and its
// lock) answer afterwards; their document views answer at once with the stored passages.
TEST_F(DocumentsTest, OversizedFilesAndAFifoAreSkippedQuickly) {
  const fs::path sparse = dir_.path() / "sparse.txt";
  const fs::path bomb = dir_.path() / "bomb.docx";
  const fs::path fifo = dir_.path() / "pipe.pdf";
  make_sparse_file(sparse, std::uint64_t{64} << 30);
  make_docx_bomb(bomb, kMaxDocumentBytes + (1 << 20));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> paths = {sparse.string(), bomb.string(), fifo.string(),
                                          fixture("lease.txt")};
  const auto start = std::chrono::steady_clock::now();
  Json documents = import(paths);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(documents.size(), paths.size());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(documents[i]["chunkCount"], 0) << paths[i];
  EXPECT_GT(documents[3]["chunkCount"], 0);
  const auto entries = audit();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].detail, "4 file(s): sparse.txt, bomb.docx, pipe.pdf, lease.txt");

  for (std::size_t i = 0; i < 3; ++i) {
    Json view = ok_json(app(), "get_document_view",
                        Json({{"documentId", documents[i]["id"]}, {"snippet", "x"}}).dump());
    EXPECT_EQ(view["mode"], "chunks") << paths[i];
  }
  EXPECT_EQ(ok_json(app(), "list_documents", Json({{"matterId", matter_}}).dump()).size(), 4U);
}

// A stop ends the import before the next passage: the file it was on is taken out again
// (no half-imported document), later files are not touched, and no entry is written.
TEST_F(DocumentsTest, StopEndsTheImportBeforeTheNextPassage) {
  const std::vector<std::string> paths = {words_file("first.txt", 331), fixture("lease.txt")};
  const int embeddings = ollama_.request_count("/api/embeddings");
  auto result = stopped_at_first_embedding([&](std::stop_token stop) {
    return import_documents(db(), *keychain_, matter_, paths, stop);
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kClosingText);
  EXPECT_EQ(ollama_.request_count("/api/embeddings"), embeddings + 1);
  EXPECT_TRUE(ok_json(app(), "list_documents", Json({{"matterId", matter_}}).dump()).empty());
  EXPECT_TRUE(audit().empty());

  // Asked before the first file, it stores nothing at all.
  std::stop_source stopped;
  stopped.request_stop();
  auto early = import_documents(db(), *keychain_, matter_, paths, stopped.get_token());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), kClosingText);
  EXPECT_TRUE(ok_json(app(), "list_documents", Json({{"matterId", matter_}}).dump()).empty());
  EXPECT_TRUE(audit().empty());
}

// A stop in the second file: the first stays whole and gets its entry, the second is never
// stored, and the answer is the stop.
TEST_F(DocumentsTest, StopInALaterFileAuditsTheDocumentsKept) {
  const std::vector<std::string> paths = {words_file("first.txt", 331),
                                          words_file("second.txt", 331), fixture("lease.txt")};
  std::stop_source stop;
  // The fourth embedding is the second file's first passage.
  auto stopping = ollama_.act_at("/api/embeddings", 4, [&] { stop.request_stop(); });
  auto result = import_documents(db(), *keychain_, matter_, paths, stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kClosingText);
  Json stored = ok_json(app(), "list_documents", Json({{"matterId", matter_}}).dump());
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0]["name"], "first.txt");
  EXPECT_EQ(stored[0]["chunkCount"], 3);
  const auto entries = audit();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].detail, "1 file(s): first.txt");
  EXPECT_EQ(entries[0].model, "nomic-embed-text");
}

// A document deleted while a later file is read is neither in the reply nor in the entry.
TEST_F(DocumentsTest, ADocumentDeletedDuringTheImportIsNotReported) {
  const std::vector<std::string> paths = {words_file("first.txt", 331),
                                          words_file("second.txt", 331)};
  auto deleting = ollama_.act_at("/api/embeddings", 4, [&] {
    with_db([&](const Connection& db) {
      const auto documents = select_documents(db, matter_).value();
      ASSERT_EQ(documents.size(), 1U);
      ASSERT_TRUE(delete_document_rows(db, documents[0].id));
    });
  });
  auto result = import_documents(db(), *keychain_, matter_, paths);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 1U);
  EXPECT_EQ((*result)[0].name, "second.txt");
  EXPECT_EQ((*result)[0].chunk_count, 3);
  const auto entries = audit();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].detail, "1 file(s): second.txt");
}

// A passage the database refuses inside a document's transaction: when only that statement
// is undone the passage is skipped and the rest of the document stands; when the database
// rolls the whole transaction back, nothing of the file is stored or reported, the import
// ends with the database's text, and no transaction is left open.
TEST_F(DocumentsTest, APassageInsertThatFailsInsideTheDocumentsTransaction) {
  struct Case {
    const char* raise;
    bool kept;
  };
  for (const Case& c : {Case{"ABORT", true}, Case{"ROLLBACK", false}}) {
    SCOPED_TRACE(c.raise);
    with_db([&](const Connection& db) {
      ASSERT_TRUE(db.execute_batch(
          std::string("DELETE FROM documents; DELETE FROM chunks; DELETE FROM audit_log; "
                      "CREATE TRIGGER refuse_second BEFORE INSERT ON chunks WHEN NEW.ordinal = 2 "
                      "BEGIN SELECT RAISE(") +
          c.raise + ", 'refused for the test'); END;"));
    });
    Answer answer = call(app(), "import_documents",
                         Json({{"matterId", matter_},
                               {"paths", {words_file("words.txt", 331), fixture("lease.txt")}}})
                             .dump());
    Json stored = ok_json(app(), "list_documents", Json({{"matterId", matter_}}).dump());
    if (c.kept) {
      ASSERT_TRUE(answer.ok) << answer.text;
      EXPECT_EQ(Json::parse(answer.text)[0]["chunkCount"], 2);
      const auto rows = chunks_of(Json::parse(answer.text)[0]["id"]);
      ASSERT_EQ(rows.size(), 2U);
      EXPECT_EQ(rows[0].ordinal, 1);
      EXPECT_EQ(rows[1].ordinal, 3);
      EXPECT_EQ(stored.size(), 2U);
      EXPECT_EQ(audit().size(), 1U);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_NE(answer.text.find("refused for the test"), std::string::npos) << answer.text;
      EXPECT_TRUE(stored.empty());
      EXPECT_TRUE(audit().empty());
    }
    with_db([&](const Connection& db) {
      EXPECT_FALSE(db.in_transaction());
      EXPECT_TRUE(db.execute_batch("DROP TRIGGER refuse_second;"));
    });
  }
}

TEST(DocumentName, IsTheLastComponentOrTheWholePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ana/Lease.pdf", "Lease.pdf"},
      {"C:\\Users\\ana\\Notes.docx", "Notes.docx"},
      {"relative/brief.txt", "brief.txt"},
      {"plain.md", "plain.md"},
      {"/home/ana/cases/", "cases"},
      {"/home/ana/./memo.txt/.", "memo.txt"},
      {"/", "/"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"/home/ana/..", "/home/ana/.."},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(document_name_of(path), name) << path;
}

TEST_F(DocumentsTest, ImportArgumentsAreChecked) {
  EXPECT_EQ(error_text(app(), "import_documents", Json({{"matterId", matter_}}).dump()),
            "invalid args `paths` for command `import_documents`: command import_documents "
            "missing required key paths");
}

}  // namespace
}  // namespace quorvane::testing

// Documents that could hurt the host, through the test host as a real child process: files
// too big to read, a FIFO named as a PDF, and a file that runs the host out of memory. The
// import and the document view answer without waiting on any file, the host's peak memory
// stays bounded, the store answers afterwards, and an exit signal still ends the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../rag/oversized_files.h"
#include "../support/ollama_standin.h"
#include "common/json.h"
#include "host_client.h"
#include "host_process.h"
#include "rag/extract.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANE_ASAN 1
#endif
#endif

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// A reply that has not come within this is a hang: the test proves only that the host
// answers, not how fast. The crafted DOCX is inflated to the limit before it shows itself too
// big, once for the import and again for its view; that takes a second or two on a quiet
// machine and twenty times that beside busy loops. A FIFO opened for reading, or a view that
// waited on one, would never answer.
constexpr int kHangSeconds = 180;

class DocumentsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ollama_.start());
    host_ = std::make_unique<HostProcess>(data_.path(), true, std::vector<std::string>{},
                                          std::vector<std::string>{"OLLAMA_URL=" + ollama_.url()});
    client_ = HostClient(host_->line());
    matter_ = client_.ok("create_matter", R"({"name":"Harbor Point"})")["id"];
  }

  Json import(const std::vector<std::string>& paths) {
    return client_.ok("import_documents", Json({{"matterId", matter_}, {"paths", paths}}).dump(),
                      kHangSeconds);
  }

  TempDir data_, docs_;
  OllamaStandin ollama_;
  std::unique_ptr<HostProcess> host_;
  HostClient client_;
  std::string matter_;
};

TEST_F(DocumentsHostTest, UnreadableDocumentsAnswerAtOnceAndTheHostStillStops) {
  const fs::path dir = docs_.path();
  make_sparse_file(dir / "sparse.txt", std::uint64_t{64} << 30);
  make_sparse_file(dir / "large.md", 500'000'000);
  make_docx_bomb(dir / "bomb.docx", kMaxDocumentBytes + (1 << 20));
  make_docx_bomb(dir / "crafted.docx", kMaxDocumentBytes + (1 << 20), true);
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  fs::copy_file(std::string(QUORVANE_FIXTURES_DIR) + "/lease.txt", dir / "lease.txt");
  const std::vector<std::string> names = {"sparse.txt",   "large.md", "bomb.docx",
                                          "crafted.docx", "pipe.pdf", "lease.txt"};
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back((dir / name).string());

  Json documents = import(paths);
  ASSERT_EQ(documents.size(), paths.size());
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    EXPECT_EQ(documents[i]["chunkCount"], 0) << names[i];
  }
  EXPECT_GT(documents.back()["chunkCount"], 0);
  const auto entries = client_.audit_entries("documents_imported");
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]["detail"],
            "6 file(s): sparse.txt, large.md, bomb.docx, crafted.docx, pipe.pdf, lease.txt");

  // The view holds the database lock on the window's thread: it must not wait on the file.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Json view = client_.ok("get_document_view",
                           Json({{"documentId", documents[i]["id"]}, {"snippet", "x"}}).dump(),
                           kHangSeconds);
    EXPECT_EQ(view["mode"], "chunks") << names[i];
  }
  EXPECT_EQ(client_.ok("list_documents", Json({{"matterId", matter_}}).dump()).size(),
            names.size());

  rusage usage{};
  EXPECT_EQ(host_->terminate(SIGTERM, &usage), 0);
  // The crafted DOCX is inflated up to the limit before it shows itself too big; nothing else
  // comes near it.
  EXPECT_LT(usage.ru_maxrss, 3 * static_cast<long>(kMaxDocumentBytes >> 10));
  std::cout << "[ peak     ] test host: " << usage.ru_maxrss / 1024 << " MiB\n";
}

// A file whose passages need more memory than the host has left is kept like any file that
// cannot be read: a document without passages, named in the entry; the import goes on with the
// next file, and the database lock is not poisoned. The host's address space is capped a little
// above what it uses, so the cut is a real allocation failure.
TEST_F(DocumentsHostTest, AFileThatRunsOutOfMemoryIsKeptWithoutPassages) {
#ifdef QUORVANE_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory does not run under an address-space cap";
#else
  // 32 million one-letter words: their list alone needs 512 MiB.
  const fs::path words = docs_.path() / "words.txt";
  {
    std::ofstream out(words, std::ios::binary);
    std::string text;
    for (int i = 0; i < (1 << 19); ++i) text += "a\n";
    for (int i = 0; i < 64; ++i) out << text;
  }
  fs::copy_file(std::string(QUORVANE_FIXTURES_DIR) + "/lease.txt", docs_.path() / "lease.txt");

  std::uint64_t vm_kib = 0;
  {
    std::ifstream status("/proc/" + std::to_string(host_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
    }
  }
  ASSERT_GT(vm_kib, 0U);
  const rlimit cap{(vm_kib << 10) + (std::uint64_t{384} << 20),
                   (vm_kib << 10) + (std::uint64_t{384} << 20)};
  ASSERT_EQ(::prlimit(host_->pid(), RLIMIT_AS, &cap, nullptr), 0);

  Json documents = import({words.string(), (docs_.path() / "lease.txt").string()});
  ASSERT_EQ(documents.size(), 2U);
  EXPECT_EQ(documents[0]["name"], "words.txt");
  EXPECT_EQ(documents[0]["chunkCount"], 0);
  EXPECT_EQ(documents[1]["name"], "lease.txt");
  EXPECT_GT(documents[1]["chunkCount"], 0);
  const auto entries = client_.audit_entries("documents_imported");
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]["detail"], "2 file(s): words.txt, lease.txt");
  Json stored = client_.ok("list_documents", Json({{"matterId", matter_}}).dump());
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0]["chunkCount"], 0);
  EXPECT_EQ(stored[1]["chunkCount"], documents[1]["chunkCount"]);
  EXPECT_EQ(host_->terminate(SIGTERM), 0);
#endif
}

}  // namespace
}  // namespace quorvane::testing

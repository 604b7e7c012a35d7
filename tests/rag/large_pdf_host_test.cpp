// A large PDF imported through the test host as a real child process: its text is indexed,
// and the host's peak memory stays far below the file's size, since the file is mapped and
// only the parts the parser needs are touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../db/db_fixture.h"
#include "../support/ollama_standin.h"
#include "../testhost/host_client.h"
#include "../testhost/host_process.h"
#include "common/json.h"
#include "oversized_files.h"
#include "rag/extract.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(LargePdfHostTest, A300MiBPdfImportsItsTextInLittleMemory) {
  constexpr std::uint64_t kFileBytes = std::uint64_t{300} << 20;
  TempDir data, docs;
  OllamaStandin ollama;
  ASSERT_TRUE(ollama.start());
  const fs::path bundle = docs.path() / "bundle.pdf";
  make_large_pdf(bundle, kFileBytes, "Exhibit 14 of the court bundle");
  ASSERT_GT(fs::file_size(bundle), kMaxDocumentBytes);
  const fs::path huge = docs.path() / "huge.pdf";
  make_sparse_file(huge, kMaxPdfFileBytes + std::uint64_t{1});

  HostProcess host(data.path(), true, std::vector<std::string>{},
                   std::vector<std::string>{"OLLAMA_URL=" + ollama.url()});
  HostClient client(host.line());
  const std::string matter = client.ok("create_matter", R"({"name":"Harbor Point"})")["id"];
  const Json documents =
      client.ok("import_documents",
                Json({{"matterId", matter}, {"paths", {bundle.string(), huge.string()}}}).dump());
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0]["chunkCount"], 1);
  EXPECT_EQ(documents[1]["chunkCount"], 0);  // refused at once, without being read

  // The view reads the file again and finds the passage in it.
  const Json view =
      client.ok("get_document_view",
                Json({{"documentId", documents[0]["id"]}, {"snippet", "court bundle"}}).dump(), 20);
  EXPECT_EQ(view["mode"], "full");
  EXPECT_NE(view["fullText"].get<std::string>().find("Exhibit 14 of the court bundle"),
            std::string::npos);

  rusage usage{};
  EXPECT_EQ(host.terminate(SIGTERM, &usage), 0);
  // The host's whole footprint (start-up, database, web server; a sanitizer's shadow memory
  // when built with one) stays well below the file's size, which a copy of it would pass.
  EXPECT_LT(usage.ru_maxrss, static_cast<long>((kFileBytes / 2) >> 10));
  std::cout << "[ peak     ] test host with a " << (kFileBytes >> 20)
            << " MiB PDF: " << usage.ru_maxrss / 1024 << " MiB\n";
}

}  // namespace
}  // namespace quorvane::testing

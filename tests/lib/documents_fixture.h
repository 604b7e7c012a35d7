// A real App whose settings point at a local model server stand-in and whose cloud
// endpoints point at the cloud stand-in, with helpers to import fixture files, ask, and read
// back what was stored.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../support/cloud_standin.h"
#include "../support/ollama_standin.h"
#include "app_fixture.h"
#include "db/statements.h"

namespace quorvane::testing {

inline std::string fixture(const std::string& name) {
  return std::string(QUORVANE_FIXTURES_DIR) + "/" + name;
}

class DocumentsTest : public AppTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ollama_.start());
    AppOptions options;
    options.keychain = keychain_;
    options.cloud_base = cloud_.base();
    app_ = std::make_unique<App>(host_, options);
    auto setup = app_->setup();
    ASSERT_TRUE(setup) << setup.error();
    setting("ollama_url", ollama_.url());
    with_db([&](const Connection& db) { matter_ = insert_matter(db, "Lease dispute")->id; });
  }

  void setting(const std::string& key, const std::string& value) {
    with_db([&](const Connection& db) { ASSERT_TRUE(upsert_setting(db, key, value)); });
  }

  Json import(const std::vector<std::string>& paths) {
    Json args = {{"matterId", matter_}, {"paths", paths}};
    return ok_json(app(), "import_documents", args.dump());
  }

  Answer ask(const std::string& question, bool use_cloud = false) {
    Json args = {{"matterId", matter_}, {"question", question}, {"useCloud", use_cloud}};
    return call(app(), "ask", args.dump());
  }

  Answer reindex(const std::string& document_id) {
    return call(app(), "reindex_document", Json({{"documentId", document_id}}).dump());
  }

  std::vector<ChunkRow> chunks_of(const std::string& document_id) {
    std::vector<ChunkRow> rows;
    with_db([&](const Connection& db) { rows = select_document_chunks(db, document_id).value(); });
    return rows;
  }

  std::vector<AuditEntry> audit() {
    std::vector<AuditEntry> entries;
    with_db([&](const Connection& db) { entries = select_audit_entries(db, 100).value(); });
    return entries;
  }

  std::vector<ConversationMessage> messages() {
    std::vector<ConversationMessage> rows;
    with_db([&](const Connection& db) { rows = select_messages(db, matter_).value(); });
    return rows;
  }

  // Makes the embedding route fail from its (after + 1)-th request on: the route is slowed,
  // and flipped to a failure as soon as the after-th request has arrived, well before the
  // next one can. Runs `command` meanwhile and returns its answer.
  template <class Command>
  Answer with_embeddings_failing_after(int after, Command command) {
    const int before = ollama_.request_count("/api/embeddings");
    RouteSwitches slow;
    slow.delay = std::chrono::milliseconds(100);
    ollama_.set_route("/api/embeddings", slow);
    std::thread flipper([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ollama_.request_count("/api/embeddings") < before + after &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      RouteSwitches failing;
      failing.status = 500;
      ollama_.set_route("/api/embeddings", failing);
    });
    Answer answer = command();
    flipper.join();
    ollama_.set_route("/api/embeddings", {});
    return answer;
  }

  // Runs `command(stop_token)` with the `route` stalled, and requests the stop as soon as
  // the first request to it has arrived; returns the command's result. Only the stop can end
  // that request.
  template <class Command>
  auto stopped_at_first_request(const std::string& route, Command command) {
    const int before = ollama_.request_count(route);
    RouteSwitches stall;
    stall.stall = true;
    ollama_.set_route(route, stall);
    std::stop_source stop;
    std::thread stopper([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ollama_.request_count(route) == before &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stop.request_stop();
    });
    auto result = command(stop.get_token());
    stopper.join();
    ollama_.set_route(route, {});
    return result;
  }
  template <class Command>
  auto stopped_at_first_embedding(Command command) {
    return stopped_at_first_request("/api/embeddings", std::move(command));
  }

  // Writes a text file of `words` distinct words into the test's folder; returns its path.
  std::string words_file(const std::string& name, int words) {
    const std::filesystem::path target = dir_.path() / name;
    std::ofstream out(target);
    for (int i = 0; i < words; ++i) out << "term" << i << ' ';
    return target.string();
  }

  OllamaStandin ollama_;
  CloudStandin cloud_;
  std::string matter_;
};

}  // namespace quorvane::testing

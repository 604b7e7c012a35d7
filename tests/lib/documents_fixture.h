// A real App whose settings point at a local model server stand-in and whose cloud
// endpoints point at the cloud stand-in, with helpers to import fixture files, ask, and read
// back what was stored.
#pragma once

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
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

  // Makes the embedding route fail from its (after + 1)-th request on, counted from now: the
  // failure is switched on as that request arrives. Runs `command` meanwhile and returns its
  // answer.
  template <class Command>
  Answer with_embeddings_failing_after(int after, Command command) {
    Answer answer;
    {
      auto failing = ollama_.act_at("/api/embeddings", after + 1, [this] {
        RouteSwitches failure;
        failure.status = 500;
        ollama_.set_route("/api/embeddings", failure);
      });
      answer = command();
    }
    ollama_.set_route("/api/embeddings", {});
    return answer;
  }

  // Runs `command(stop_token)` with the `route` stalled, and requests the stop as the first
  // request to it arrives; returns the command's result. Only the stop can end that request.
  template <class Command>
  auto stopped_at_first_request(const std::string& route, Command command) {
    RouteSwitches stall;
    stall.stall = true;
    ollama_.set_route(route, stall);
    std::stop_source stop;
    auto result = [&] {
      auto stopping = ollama_.act_at(route, 1, [&stop] { stop.request_stop(); });
      return command(stop.get_token());
    }();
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

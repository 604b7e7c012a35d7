/*
 * Embeds a document's passages one request at a time, then inserts them as chunk rows inside the
 * caller's transaction and counts what was stored. Embedding happens without the database lock and
 * inserting happens under it. PassageFailure decides whether a failed passage is dropped or ends
 * the call.
 */
#include "lib/passage_store.h"

#include "lib/app.h"
#include "ollama/ollama_client.h"

namespace quorvane {

Result<std::vector<EmbeddedPassage>> embed_passages(std::vector<Passage> passages,
                                                    const std::string& url,
                                                    const std::string& model,
                                                    PassageFailure on_failure,
                                                    const std::stop_token& stop) {
  std::vector<EmbeddedPassage> embedded;
  embedded.reserve(passages.size());
  for (Passage& passage : passages) {
    if (auto open = unless_closing(stop); !open) return open.err();
    auto vector = embed_text(url, model, passage.text, stop);
    if (!vector) {
      // A request cut short by the stop failed because of it, not of the server.
      if (auto open = unless_closing(stop); !open) return open.err();
      if (on_failure == PassageFailure::kEnds) return vector.err();
      continue;
    }
    embedded.push_back({std::move(passage), std::move(*vector)});
  }
  return embedded;
}

Result<std::int64_t> insert_passages(const Connection& db, std::string_view document_id,
                                     std::string_view matter_id,
                                     std::span<const EmbeddedPassage> passages,
                                     PassageFailure on_failure) {
  // Only successful inserts count: five passages with one failure skipped under kSkips gives 4.
  std::int64_t stored = 0;
  for (const EmbeddedPassage& item : passages) {
    auto inserted = unless_out_of_memory([&] {
      return insert_chunk(db, document_id, matter_id, item.passage.ordinal, item.passage.text,
                          item.vector);
    });
    // The outer result is the memory guard and the inner one is insert_chunk's own result; a
    // passage counts only when both succeed.
    if (inserted && *inserted) {
      ++stored;
      continue;
    }
    Result<void> failed = inserted ? *inserted : fail(std::string(kOutOfMemoryText));
    // Under kSkips a failure still ends the call once the transaction is gone, because earlier
    // rows went with it.
    if (on_failure == PassageFailure::kEnds || !db.in_transaction()) return failed.err();
  }
  return stored;
}

}  // namespace quorvane

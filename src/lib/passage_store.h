// A document's passages embedded in memory first, then stored in one transaction: the path
// the import and the re-index share, so the passages of a document appear all at once or not
// at all, whatever ends the work (a kill, the exit, a concurrent delete, a database error).
//
// Threads: any. embed_passages never touches the database and must run without the
// database lock (it waits on the local model server); insert_passages runs inside
// run_transaction (db/transaction.h) with the lock held for the whole call.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory_failure.h"
#include "common/result.h"
#include "db/database.h"
#include "db/statements.h"
#include "db/transaction.h"
#include "rag/chunking.h"
#include "rag/extract.h"

namespace quorvane {

struct EmbeddedPassage {
  Passage passage;
  std::vector<float> vector;
};

// What one failed embedding or insert does: ends the work (the re-index is strict) or leaves
// that passage out (the import is lenient).
enum class PassageFailure { kEnds, kSkips };

// `passages` embedded one request at a time, in order. With kSkips a passage whose request
// fails is left out. Errors: kClosingText when `stop` is requested before a passage or cut a
// request short (even the last one); with kEnds, the first failed request's text. May throw
// std::bad_alloc or std::length_error (what running out of memory means is the caller's).
Result<std::vector<EmbeddedPassage>> embed_passages(std::vector<Passage> passages,
                                                    const std::string& url,
                                                    const std::string& model,
                                                    PassageFailure on_failure,
                                                    const std::stop_token& stop);

// Inserts `passages` under one document, inside the caller's transaction; the number stored.
// With kSkips a failed insert leaves its passage out, as long as the transaction still
// stands; one that the database rolled back (a full disk, an I/O error) ends the call with
// its text, since nothing written before it stands either. With kEnds the first failure
// ends it. Errors: the database's text. Never throws for memory (a failed insert then).
Result<std::int64_t> insert_passages(const Connection& db, std::string_view document_id,
                                     std::string_view matter_id,
                                     std::span<const EmbeddedPassage> passages,
                                     PassageFailure on_failure);

}  // namespace quorvane

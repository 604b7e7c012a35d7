// A group of statements that stands or falls together: the way work that writes several rows
// (a document with its passages, an answer with its audit entry, a delete across tables)
// leaves them all or none, whatever ends it (a kill, a full disk, running out of memory).
//
// Threads: any thread, with the database mutex (DbState) held for the whole call.
#pragma once

#include <string>
#include <utility>

#include "common/memory_failure.h"
#include "common/result.h"
#include "db/database.h"
#include "db/statements.h"

namespace quorvane {

// Runs `work` (returning a Result) between "BEGIN IMMEDIATE" and "COMMIT": its value when it
// and the commit succeed; otherwise everything it wrote is rolled back and its error returned
// (kOutOfMemoryText when it ran out of memory, which never leaves here as an exception, so a
// lock guard around the call is not poisoned by it).
template <class Work>
auto in_transaction(const Connection& db, Work&& work) -> decltype(std::forward<Work>(work)()) {
  using R = decltype(std::forward<Work>(work)());
  if (auto begun = begin_transaction(db); !begun) return begun.err();
  auto done = unless_out_of_memory(std::forward<Work>(work));
  R result = done ? std::move(*done) : R(fail(std::string(kOutOfMemoryText)));
  if (result) {
    if (auto committed = commit_transaction(db); !committed) result = committed.err();
  }
  // The work's own error is what the user needs; a failed rollback adds nothing to it. A
  // transaction the database already rolled back has nothing left to undo.
  if (!result && db.in_transaction()) rollback_transaction(db).ignore();
  return result;
}

}  // namespace quorvane

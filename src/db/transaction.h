// A group of statements that stands or falls together: the way work that writes several rows
// (a document with its passages, an answer with its audit entry, a delete across tables)
// leaves them all or none, whatever ends it (a kill, a full disk, running out of memory).
//
// SQLite may end a whole transaction because one statement in it failed (a full disk, an I/O
// error, a trigger's RAISE(ROLLBACK)): everything written before that statement is gone and
// later statements would run outside any transaction. So a statement whose failure the work
// ignores never sits inside run_transaction's work: it goes into run_transaction_with_entry,
// which keeps the work when only the entry failed.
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

// The error of work that reported success while the database had ended its transaction (a
// statement inside it failed and its failure went unreported): nothing of the work stands.
inline constexpr std::string_view kTransactionUndoneText =
    "The change was not saved: the database undid it.";

// Runs `work` (returning a Result) between "BEGIN IMMEDIATE" and "COMMIT": its value when it
// and the commit succeed; otherwise everything it wrote is rolled back and its error returned
// (kOutOfMemoryText when it ran out of memory, which never leaves here as an exception, so a
// lock guard around the call is not poisoned by it). A rollback that fails leaves the
// transaction open; DbState rolls it back before the lock is next handed out.
template <class Work>
auto run_transaction(const Connection& db, Work&& work) -> decltype(std::forward<Work>(work)()) {
  using R = decltype(std::forward<Work>(work)());
  if (auto begun = begin_transaction(db); !begun) return begun.err();
  auto done = unless_out_of_memory(std::forward<Work>(work));
  R result = done ? std::move(*done) : R(fail(std::string(kOutOfMemoryText)));
  if (result && !db.in_transaction()) result = fail(std::string(kTransactionUndoneText));
  if (result) {
    if (auto committed = commit_transaction(db); !committed) result = committed.err();
  }
  // The work's own error is what the user needs; a failed rollback adds nothing to it. A
  // transaction the database already rolled back has nothing left to undo.
  if (!result && db.in_transaction()) rollback_transaction(db).ignore();
  return result;
}

// Runs `work`, then `entry` (a record of the work, such as its audit entry, returning a
// Result<void>) in one transaction, so a kill leaves both or neither. `entry` runs only when
// the work succeeded, and its failure is ignored: when it left the transaction standing the
// work commits without it; when the database ended the transaction with it, the work runs
// again alone in a transaction of its own (so `work` must be safe to repeat: it runs from
// the start against what is stored then). Returns what run_transaction(work) would.
template <class Work, class Entry>
auto run_transaction_with_entry(const Connection& db, Work&& work, Entry&& entry)
    -> decltype(work()) {
  using R = decltype(work());
  bool entry_undid_work = false;
  R result = run_transaction(db, [&]() -> R {
    R done = work();
    if (!done) return done;
    auto recorded = unless_out_of_memory([&] { return entry(); });
    if ((!recorded || !*recorded) && !db.in_transaction()) {
      entry_undid_work = true;
      return fail(std::string(kTransactionUndoneText));
    }
    return done;
  });
  if (!entry_undid_work) return result;
  return run_transaction(db, work);
}

}  // namespace quorvane

// Whether the matter or the document that work adds rows under is still stored. Asked in the
// same lock hold (and transaction) as the insert it guards, so a delete cannot slip in between
// and leave rows under a parent nobody can reach any more.
//
// Threads: any thread, with the database mutex (DbState) held for the whole call.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "db/database.h"
#include "db/statements.h"
#include "lib/app.h"

namespace quorvane {

// Errors: kMatterGoneText when no matter has the id; the database's text.
inline Result<void> require_matter(const Connection& db, std::string_view matter_id) {
  auto exists = select_matter_exists(db, matter_id);
  if (!exists) return exists.err();
  if (!*exists) return fail(std::string(kMatterGoneText));
  return ok_result();
}

// Errors: kDocumentGoneText when no document has the id; the database's text.
inline Result<void> require_document(const Connection& db, std::string_view document_id) {
  auto exists = select_document_exists(db, document_id);
  if (!exists) return exists.err();
  if (!*exists) return fail(std::string(kDocumentGoneText));
  return ok_result();
}

}  // namespace quorvane

// The import_documents command: files added to a matter by path (never copied), their text
// cut into passages and each passage stored with its embedding.
//
// Lenient by design: a file whose text cannot be read, or that runs out of memory, is kept as
// a document without passages, and a passage whose embedding fails is left out; the import
// goes on. Only the lock, a database failure, the matter's deletion or the stop ends it. With
// the local model server down the documents are still added, without passages, to be
// re-indexed later.
//
// Each document is whole or absent: a file's passages are read and embedded in memory first,
// then its row and all its passages are stored in one transaction, under one short hold of
// the lock, and that transaction first checks that the matter is still there. So a kill, the
// exit or a concurrent delete (of this process or another on the same file) never leaves a
// document with part of its passages, nor any row under a matter deleted meanwhile. The lock
// is never held across the probe, an embedding request or a file read.
//
// Threads: a worker of the asynchronous run time; imports may run alongside other commands.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "db/records.h"

namespace quorvane {

class DbState;

// The name a document gets from its path: the last component (separated by "/" or "\"), or
// the whole path when it has none of its own (a root, a drive, a last component "..").
std::string document_name_of(std::string_view path);

// One Document per path, in order, each with the number of passages stored for it; one
// "documents_imported" audit entry when at least one document was added ("<n> file(s): "
// and the names joined by ", "; model = the embedding model, or none when the server did not
// answer the one probe made at the start). A document deleted while the import went on is
// left out of both. A failed entry is ignored: the documents stay stored and reported.
// `stop` is looked at before each file, before each passage and before a file is stored; once
// it is requested the file it was on is dropped (never stored), the documents stored before it
// get their audit entry as above, and the import ends with kClosingText.
// Errors: kPoisonedLockText; kMatterGoneText when the matter does not exist or is deleted
// during the import (nothing further stored, no entry); the database's own text when a
// document cannot be stored (what earlier paths stored stays; no entry); kClosingText.
Result<std::vector<Document>> import_documents(DbState& state, CredentialStore& keychain,
                                               std::string_view matter_id,
                                               const std::vector<std::string>& paths,
                                               std::stop_token stop = {});

}  // namespace quorvane

// The import_documents command: files added to a matter by path (never copied), their text
// cut into passages and each passage stored with its embedding.
//
// Lenient by design: a file whose text cannot be read, or a passage whose embedding fails,
// is skipped without a word and the import goes on; only the lock, a failed document insert
// or the stop ends it. A file that runs out of memory is skipped too, and its document row
// taken out again, so it is neither in the reply nor in the matter. With the local model server
// down the documents are still added, without passages, to be re-indexed later. The lock is held
// only around each statement group, never across the probe, an embedding request or a file read.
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

// One Document per path, in order, each with the number of passages stored for it now; one
// "documents_imported" audit entry when at least one document was added ("<n> file(s): "
// and the names joined by ", "; model = the embedding model, or none when the server did not
// answer the one probe made at the start).
// `stop` is looked at before each file and each passage; once it is requested the import
// ends with kClosingText, the file it was on taken out again (documents finished before it
// stay; no audit entry).
// Errors: kPoisonedLockText; the database's own text when a document cannot be inserted or
// taken out again (what earlier paths stored stays; no audit entry); kClosingText.
Result<std::vector<Document>> import_documents(DbState& state, CredentialStore& keychain,
                                               std::string_view matter_id,
                                               const std::vector<std::string>& paths,
                                               std::stop_token stop = {});

}  // namespace quorvane

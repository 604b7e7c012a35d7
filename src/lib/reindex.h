// The reindex_document command: a document's passages rebuilt from its file with the current
// embedding model.
//
// Strict, unlike the import: every problem ends the command with a text for the user and
// leaves the stored passages as they were. All embeddings are gathered before anything is
// written, and the old passages are replaced by the new ones in one transaction, so a
// database error during the replacement keeps the old passages too. The replacement and the
// audit entry each first check, inside their own transaction, that the document is still
// stored: a document deleted while its file was read ends the command with kDocumentGoneText
// and gets no passages back. The lock is held only for the first read, the replacement and
// the final read with its audit entry.
//
// Threads: a worker of the asynchronous run time.
#pragma once

#include <stop_token>
#include <string_view>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "db/records.h"

namespace quorvane {

class DbState;

inline constexpr std::string_view kNoStoredFileText =
    "This document has no stored file on disk to re-index.";
inline constexpr std::string_view kReindexEngineUnreachableText =
    "Can't reach the local AI engine (Ollama). Start it, then re-index.";
inline constexpr std::string_view kNoSearchableText =
    "No searchable text found in this file \u2014 it may be a scanned image or empty.";

// The document as read back after its passages were replaced, with its new passage count;
// one "document_reindexed" entry ("<name> (<n> passage(s))", model = the embedding model),
// in the same transaction as that read. A failed entry is ignored: the passages stay
// replaced, also when the failure ended the transaction.
// `stop` is looked at after the probe, before each passage, after each embedding request and
// before the replacement; once it is requested the command ends with kClosingText and the
// stored passages stay as they were.
// Errors, in the order the steps run: kPoisonedLockText; the database's own text;
// kDocumentGoneText; kNoStoredFileText; kClosingText (the probe cut by the exit);
// kReindexEngineUnreachableText; the extraction's text, kNoSearchableText or
// kOutOfMemoryText (the text too big for the memory left); kClosingText or the first failed
// embedding's text; kClosingText before the replacement; kPoisonedLockText; the
// replacement's kDocumentGoneText (deleted meanwhile: none of its passages left) or database
// text (old passages kept); kPoisonedLockText; the final read's database text or
// kDocumentGoneText (deleted since the replacement; no entry).
Result<Document> reindex_document(DbState& state, CredentialStore& keychain,
                                  std::string_view document_id, std::stop_token stop = {});

}  // namespace quorvane

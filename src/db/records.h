// The stored records as the rest of the system reads and writes them, and their JSON forms.
//
// Records are plain values. Their JSON form (what the interface receives) has exactly the
// keys below, in this order, compact, with null for an absent optional value. ChunkRow is
// internal and has no JSON form. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace quorvane {

// {id, name, createdAt, documentCount}
struct Matter {
  std::string id;
  std::string name;
  std::string created_at;
  std::int64_t document_count = 0;
};

// {id, matterId, name, path, addedAt, chunkCount}; path is absent for a document without a file.
struct Document {
  std::string id;
  std::string matter_id;
  std::string name;
  std::optional<std::string> path;
  std::string added_at;
  std::int64_t chunk_count = 0;
};

// {docId, docName, locator, snippet}
struct Citation {
  std::string doc_id;
  std::string doc_name;
  std::string locator;
  std::string snippet;

  bool operator==(const Citation&) const = default;
};

// {id, matterId, role, content, citations, createdAt}; role is "user" or "assistant".
struct ConversationMessage {
  std::string id;
  std::string matter_id;
  std::string role;
  std::string content;
  std::vector<Citation> citations;
  std::string created_at;
};

// {id, matterId, action, destination, model, detail, createdAt}
struct AuditEntry {
  std::string id;
  std::optional<std::string> matter_id;
  std::string action;
  std::string destination;
  std::optional<std::string> model;
  std::string detail;
  std::string created_at;
};

// One stored passage with its document's name; never sent to the interface.
struct ChunkRow {
  std::string id;
  std::string document_id;
  std::string document_name;
  std::int64_t ordinal = 0;
  std::string text;
  std::vector<float> embedding;
};

// Audit action kinds.
namespace audit_action {
inline constexpr std::string_view kDocumentsImported = "documents_imported";
inline constexpr std::string_view kDocumentReindexed = "document_reindexed";
inline constexpr std::string_view kDocumentDeleted = "document_deleted";
inline constexpr std::string_view kMatterDeleted = "matter_deleted";
inline constexpr std::string_view kQuestionAnswered = "question_answered";
inline constexpr std::string_view kConversationExported = "conversation_exported";
}  // namespace audit_action

// JSON values of the records (keys in the order above).
Json to_json(const Matter& matter);
Json to_json(const Document& document);
Json to_json(const Citation& citation);
Json to_json(const ConversationMessage& message);
Json to_json(const AuditEntry& entry);
template <class T>
Json to_json(const std::vector<T>& records) {
  Json array = Json::array();
  for (const auto& record : records) array.push_back(to_json(record));
  return array;
}

// The citations column: the list as compact JSON text, or "[]" when it cannot be written.
std::string citations_to_column_text(const std::vector<Citation>& citations);

// Reads a citations column text; anything unreadable gives the empty list (never fails).
std::vector<Citation> citations_from_column_text(std::string_view text);

}  // namespace quorvane

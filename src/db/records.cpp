/*
 * Turns the stored records into JSON objects, setting each key in the order records.h lists, and
 * converts a message's citation list to and from the text kept in the messages table's citations
 * column. Writing falls back to "[]" and reading falls back to an empty list, so a citations
 * column that cannot be written or read never makes a message insert or read fail. The vector
 * overload in records.h builds arrays by calling these per-record functions.
 */
#include "db/records.h"

namespace quorvane {

namespace {

// An absent value becomes JSON null instead of a missing key, so every object carries all of its
// keys.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json to_json(const Matter& matter) {
  Json object = Json::object();
  object["id"] = matter.id;
  object["name"] = matter.name;
  object["createdAt"] = matter.created_at;
  object["documentCount"] = matter.document_count;
  return object;
}

Json to_json(const Document& document) {
  Json object = Json::object();
  object["id"] = document.id;
  object["matterId"] = document.matter_id;
  object["name"] = document.name;
  object["path"] = optional_text(document.path);
  object["addedAt"] = document.added_at;
  object["chunkCount"] = document.chunk_count;
  return object;
}

Json to_json(const Citation& citation) {
  Json object = Json::object();
  object["docId"] = citation.doc_id;
  object["docName"] = citation.doc_name;
  object["locator"] = citation.locator;
  object["snippet"] = citation.snippet;
  return object;
}

Json to_json(const ConversationMessage& message) {
  Json object = Json::object();
  object["id"] = message.id;
  object["matterId"] = message.matter_id;
  object["role"] = message.role;
  object["content"] = message.content;
  object["citations"] = to_json(message.citations);
  // The vector template in records.h gives an array of citation objects, and an empty list gives
  // [].
  object["createdAt"] = message.created_at;
  return object;
}

Json to_json(const AuditEntry& entry) {
  Json object = Json::object();
  object["id"] = entry.id;
  object["matterId"] = optional_text(entry.matter_id);
  object["action"] = entry.action;
  object["destination"] = entry.destination;
  object["model"] = optional_text(entry.model);
  object["detail"] = entry.detail;
  object["createdAt"] = entry.created_at;
  return object;
}

std::string citations_to_column_text(const std::vector<Citation>& citations) {
  auto text = to_json_text(to_json(citations));
  // Falls back to "[]" when to_json_text fails, the same text as the schema's default for the
  // citations column.
  return text ? std::move(*text) : std::string("[]");
}

namespace {

// One element of the citations array: an object with the four keys (each exactly once,
// strings, any order, other keys skipped) or an array of exactly four strings.
Result<Citation> read_citation(const JsonValue& element) {
  // The array form is positional: ["d1","MSA.pdf","p. 4","text"] gives doc_id "d1", doc_name
  // "MSA.pdf", locator "p. 4" and snippet "text". Any length other than four is rejected.
  if (element.is_array()) {
    if (element.items.size() != 4) return fail("a citation array holds four strings");
    Citation citation;
    std::string* fields[] = {&citation.doc_id, &citation.doc_name, &citation.locator,
                             &citation.snippet};
    for (std::size_t i = 0; i < 4; ++i) {
      auto text = read_as<std::string>(element.items[i]);
      if (!text) return text.err();
      *fields[i] = std::move(*text);
    }
    return citation;
  }
  // All four keys are read before any is checked, and any missing or non-string key gives the
  // single "unreadable citation" error. The reader's own error texts are dropped.
  auto reader = ObjectReader::of(element);
  if (!reader) return reader.err();
  auto doc_id = reader->required<std::string>("docId");
  auto doc_name = reader->required<std::string>("docName");
  auto locator = reader->required<std::string>("locator");
  auto snippet = reader->required<std::string>("snippet");
  if (!doc_id || !doc_name || !locator || !snippet) return fail("unreadable citation");
  return Citation{std::move(*doc_id), std::move(*doc_name), std::move(*locator),
                  std::move(*snippet)};
}

}  // namespace

std::vector<Citation> citations_from_column_text(std::string_view text) {
  auto parsed = parse_json(text);
  // Text that does not parse, or whose top level is not an array, gives the empty list.
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Citation> citations;
  citations.reserve(parsed->items.size());
  for (const auto& element : parsed->items) {
    auto citation = read_citation(element);
    // One bad element discards the whole list. Three sound citations plus one array of three
    // strings give {}, not the three.
    if (!citation) return {};
    citations.push_back(std::move(*citation));
  }
  return citations;
}

}  // namespace quorvane

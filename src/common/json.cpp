#include "common/json.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "common/utf8.h"

namespace quorvane {

Result<std::string> to_json_text(const Json& value) {
  try {
    // Compact, non-ASCII unescaped; invalid UTF-8 throws rather than being replaced.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

JsonValue::~JsonValue() {
  // Each value taken from `pending` has its children moved out before it is destroyed, so a
  // destructor never reaches past one level.
  if (items.empty()) return;
  std::vector<JsonValue> pending = std::move(items);
  while (!pending.empty()) {
    JsonValue last = std::move(pending.back());
    pending.pop_back();
    for (auto& child : last.items) {
      if (!child.items.empty()) pending.push_back(std::move(child));
    }
    last.items.clear();
  }
}

namespace {

// nlohmann quotes the token it stopped in ("last read: '<token>'"), which may be megabytes
// long or end in half a character: keep its last few characters, as valid UTF-8.
std::string shorten_quoted_token(std::string text) {
  constexpr std::string_view kOpen = "; last read: '";
  const auto open = text.find(kOpen);
  if (open == std::string::npos) return decode_lossy_utf8(text);
  const auto start = open + kOpen.size();
  auto close = text.find("'; expected ", start);
  if (close == std::string::npos) close = text.ends_with('\'') ? text.size() - 1 : text.size();
  std::string token = decode_lossy_utf8(std::string_view(text).substr(start, close - start));
  constexpr std::size_t kKeep = 40;
  std::string_view kept = last_code_points(token, kKeep);
  std::string shortened = kept.size() < token.size() ? "…" + std::string(kept) : token;
  return decode_lossy_utf8(std::string_view(text).substr(0, start)) + shortened +
         decode_lossy_utf8(std::string_view(text).substr(close));
}

// Line and column (1-based, in bytes, like the parser's own texts) of the bracket that opens
// nesting level kMaxJsonDepth + 1. Called only after the parser stopped there, so every byte
// before it is well-formed JSON.
std::string position_of_deep_bracket(std::string_view text) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++column;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '\n') {
      ++line;
      column = 0;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Builds a JsonValue tree from nlohmann's SAX events, keeping repeated keys and the source
// text of numbers.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit TreeBuilder(JsonValue& root) : root_(root) {}

  bool null() override { return add(JsonValue{}); }
  bool boolean(bool v) override {
    JsonValue value;
    value.kind = JsonValue::Kind::Bool;
    value.boolean = v;
    return add(std::move(value));
  }
  bool number_integer(number_integer_t v) override {
    JsonValue value;
    value.kind = JsonValue::Kind::Integer;
    value.integer = v;
    value.text = std::to_string(v);
    return add(std::move(value));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue value;
    value.kind = JsonValue::Kind::Unsigned;
    value.unsigned_ = v;
    value.text = std::to_string(v);
    return add(std::move(value));
  }
  bool number_float(number_float_t v, const string_t& source) override {
    JsonValue value;
    value.kind = JsonValue::Kind::Float;
    value.floating = v;
    // The lexer hands over its token with '.' replaced by the locale's decimal mark; put the
    // JSON form back so the text reads the same whatever the process locale.
    value.text = source;
    for (char& c : value.text) {
      if (!(c >= '0' && c <= '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
    }
    return add(std::move(value));
  }
  bool string(string_t& v) override {
    JsonValue value;
    value.kind = JsonValue::Kind::String;
    value.text = std::move(v);
    return add(std::move(value));
  }
  bool binary(binary_t& /*unused*/) override { return false; }
  bool start_object(std::size_t /*unused*/) override {
    JsonValue value;
    value.kind = JsonValue::Kind::Object;
    return open(std::move(value));
  }
  bool key(string_t& k) override {
    stack_.back()->keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*unused*/) override {
    JsonValue value;
    value.kind = JsonValue::Kind::Array;
    return open(std::move(value));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the user needs only the rest.
    if (const auto close = text.find("] ");
        text.starts_with("[json.") && close != std::string::npos) {
      text.erase(0, close + 2);
    }
    error_ = shorten_quoted_token(std::move(text));
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool too_deep() const { return too_deep_; }

 private:
  // Places a value where the parser is: the root, the next array element, or the value of
  // the key just read.
  JsonValue* place(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // In an object the key event came first, so the value pairs with the last key.
    JsonValue* parent = stack_.back();
    parent->items.push_back(std::move(value));
    return &parent->items.back();
  }
  bool add(JsonValue value) {
    place(std::move(value));
    return true;
  }
  bool open(JsonValue value) {
    // Returning false stops the parser at once: nothing deeper is read or built.
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(value)));
    return true;
  }

  JsonValue& root_;
  // Pointers stay valid: a container's vector only grows while it is the innermost one.
  std::vector<JsonValue*> stack_;
  std::string error_;
  bool too_deep_ = false;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
  JsonValue root;
  TreeBuilder builder(root);
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return root;
  if (builder.too_deep()) {
    return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels at " +
                position_of_deep_bracket(text));
  }
  return fail(builder.error().empty() ? "invalid JSON" : builder.error());
}

std::string JsonValue::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Integer:
    case Kind::Unsigned:
      return "integer `" + text + "`";
    case Kind::Float:
      return "floating point `" + text + "`";
    case Kind::String: {
      auto quoted = to_json_text(Json(text));
      return "string " + (quoted ? *quoted : std::string("\"\""));
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type_text(const JsonValue& value, std::string_view expected) {
  std::string text = "invalid type: ";
  text += value.describe();
  text += ", expected ";
  text += expected;
  return text;
}

Result<std::string> JsonRead<std::string>::read(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::String) return fail(invalid_type_text(value, "a string"));
  return value.text;
}

Result<bool> JsonRead<bool>::read(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Bool) return fail(invalid_type_text(value, "a boolean"));
  return value.boolean;
}

Result<std::int64_t> JsonRead<std::int64_t>::read(const JsonValue& value) {
  if (value.kind == JsonValue::Kind::Integer) return value.integer;
  if (value.kind == JsonValue::Kind::Unsigned) {
    if (value.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + value.text + "`, expected i64");
    }
    return static_cast<std::int64_t>(value.unsigned_);
  }
  return fail(invalid_type_text(value, "i64"));
}

Result<std::uint64_t> JsonRead<std::uint64_t>::read(const JsonValue& value) {
  if (value.kind == JsonValue::Kind::Unsigned) return value.unsigned_;
  if (value.kind == JsonValue::Kind::Integer) {
    return fail("invalid value: integer `" + value.text + "`, expected u64");
  }
  return fail(invalid_type_text(value, "u64"));
}

namespace {

// A JSON number's source text as the nearest T, independent of the process locale (a desktop
// toolkit may switch LC_NUMERIC to one whose decimal mark is a comma, and strtod follows it).
// Magnitudes beyond T's range become ±infinity; below its smallest subnormal, ±0.
template <class T>
Result<T> read_number(const JsonValue& value, std::string_view expected) {
  switch (value.kind) {
    case JsonValue::Kind::Integer:
    case JsonValue::Kind::Unsigned:
    case JsonValue::Kind::Float:
      break;
    default:
      return fail(invalid_type_text(value, expected));
  }
  const char* begin = value.text.data();
  const char* end = begin + value.text.size();
  T number{};
  const auto [ptr, ec] = std::from_chars(begin, end, number);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the exponent's sign.
    const bool negative = value.text.front() == '-';
    const auto e = value.text.find_first_of("eE");
    const bool tiny = e != std::string::npos && value.text[e + 1] == '-';
    if (tiny) return negative ? -T(0) : T(0);
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (ec != std::errc() || ptr != end) return fail(invalid_type_text(value, expected));
  return number;
}

}  // namespace

Result<double> JsonRead<double>::read(const JsonValue& value) {
  return read_number<double>(value, "f64");
}

// From the source text, so the result is the float nearest the decimal (going through double
// first could round twice).
Result<float> JsonRead<float>::read(const JsonValue& value) {
  return read_number<float>(value, "f32");
}

Result<ObjectReader> ObjectReader::of(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Object) return fail(invalid_type_text(value, "a map"));
  return ObjectReader(&value);
}

Result<const JsonValue*> ObjectReader::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (std::size_t i = 0; i < object_->keys.size(); ++i) {
    if (object_->keys[i] != key) continue;
    if (found != nullptr) return duplicate_field(key);
    found = &object_->items[i];
  }
  return found;
}

Error ObjectReader::missing_field(std::string_view key) {
  return fail("missing field `" + std::string(key) + "`");
}

Error ObjectReader::duplicate_field(std::string_view key) {
  return fail("duplicate field `" + std::string(key) + "`");
}

}  // namespace quorvane

#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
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

// "line L, column C" of byte `at` of `text` (both 1-based, counted in bytes).
std::string place_in(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const auto newline = before.rfind('\n');
  const std::size_t column = newline == std::string_view::npos ? at + 1 : at - newline;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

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

namespace {

// For a decimal in JSON number grammar that a floating type cannot hold: true when it is too
// large, false when too small. The power of ten of its first non-zero digit decides.
bool decimal_is_large(std::string_view source) {
  if (source.starts_with('-')) source.remove_prefix(1);
  const auto e = source.find_first_of("eE");
  const std::string_view mantissa = source.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = source.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  if (whole != "0") return static_cast<long long>(whole.size()) - 1 + exponent >= 0;
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  const auto first = fraction.find_first_not_of('0');
  if (first == std::string_view::npos) return false;
  return -static_cast<long long>(first) - 1 + exponent >= 0;
}

// `source` as the nearest T; ±infinity beyond T's range, ±0 below its smallest subnormal.
// nullopt when `source` is not wholly a number.
template <class T>
std::optional<T> nearest(std::string_view source) {
  const char* begin = source.data();
  const char* end = begin + source.size();
  T number{};
  const auto [ptr, ec] = std::from_chars(begin, end, number);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = source.front() == '-';
    if (!decimal_is_large(source)) return negative ? -T(0) : T(0);
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

}  // namespace

void JsonValue::assign_number(std::string_view source) {
  packed = false;
  boolean = false;
  integer = 0;
  unsigned_ = 0;
  floating = 0;
  const char* begin = source.data();
  const char* end = begin + source.size();
  if (source.find_first_of(".eE") == std::string_view::npos) {
    if (source.starts_with('-')) {
      const auto [ptr, ec] = std::from_chars(begin, end, integer);
      if (ec == std::errc() && ptr == end) {
        kind = Kind::Integer;
        // "-0" reads as the integer 0, and is named so.
        text = integer == 0 ? std::string_view("0") : source;
        return;
      }
    } else {
      const auto [ptr, ec] = std::from_chars(begin, end, unsigned_);
      if (ec == std::errc() && ptr == end) {
        kind = Kind::Unsigned;
        text = source;
        return;
      }
    }
    integer = 0;
    unsigned_ = 0;
  }
  kind = Kind::Float;
  floating = nearest<double>(source).value_or(0);
  text = source;
}

std::size_t JsonValue::size() const {
  if (kind == Kind::Array && packed) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  }
  return kind == Kind::Array || kind == Kind::Object ? items.size() : 0;
}

namespace {

// The reader of server replies: the JSON grammar (RFC 8259) over bytes, building the tree
// without recursion. Strings must be well-formed UTF-8 with no raw control character and no
// lone surrogate escape; numbers must follow the grammar but may be of any magnitude.
class ReplyParser {
 public:
  explicit ReplyParser(std::string_view text) : in_(text) {}

  Result<JsonValue> parse() {
    JsonValue root;
    if (!begin_value(root)) return failure();
    while (!stack_.empty()) {
      if (!step()) return failure();
    }
    skip_blanks();
    if (pos_ != in_.size()) return fault("trailing characters");
    return root;
  }

 private:
  struct Frame {
    JsonValue* value;
    bool first = true;  // nothing read after the opening bracket yet
  };

  Error failure() { return fail(error_); }
  Error fault(std::string_view what) {
    error_ = std::string(what) + " at " + place(pos_);
    return fail(error_);
  }
  bool set_fault(std::string_view what) {
    (void)fault(what);
    return false;
  }
  std::string place(std::size_t at) const { return place_in(in_, at); }

  void skip_blanks() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  // One step inside the innermost open container: its next element or member, or its end.
  bool step() {
    Frame& frame = stack_.back();
    JsonValue& container = *frame.value;
    const bool is_array = container.kind == JsonValue::Kind::Array;
    const char close = is_array ? ']' : '}';
    skip_blanks();
    if (at_end()) return set_fault("EOF while parsing a value");
    if (frame.first) {
      frame.first = false;
      if (peek() == close) return end_container();
    } else if (peek() == close) {
      return end_container();
    } else if (peek() == ',') {
      ++pos_;
      skip_blanks();
    } else {
      return set_fault(is_array ? "expected `,` or `]`" : "expected `,` or `}`");
    }
    return is_array ? array_element(container) : object_member(container);
  }

  bool end_container() {
    ++pos_;
    JsonValue& done = *stack_.back().value;
    // A non-empty array of numbers only keeps its packed text.
    done.packed = done.kind == JsonValue::Kind::Array && done.items.empty() && !done.text.empty();
    stack_.pop_back();
    return true;
  }

  bool array_element(JsonValue& array) {
    if (at_end()) return set_fault("EOF while parsing a value");
    const char c = peek();
    const bool number = c == '-' || (c >= '0' && c <= '9');
    if (number && array.items.empty()) {
      // Still all numbers: append the source text.
      std::string_view source;
      if (!scan_number(source)) return false;
      if (!array.text.empty()) array.text += ',';
      array.text += source;
      return true;
    }
    if (!array.text.empty() && !unpack(array)) return false;
    if (!count_values(1)) return false;
    array.items.emplace_back();
    return begin_value(array.items.back());
  }

  // Every value kept outside a packed array counts against the reply's budget.
  bool count_values(std::size_t n) {
    values_ += n;
    if (values_ <= kMaxReplyValues) return true;
    return set_fault("more than " + std::to_string(kMaxReplyValues) + " values");
  }

  // An array that began with numbers and now holds something else: its numbers become values.
  bool unpack(JsonValue& array) {
    const std::string numbers = std::move(array.text);
    array.text.clear();
    if (!count_values(static_cast<std::size_t>(std::count(numbers.begin(), numbers.end(), ',')) +
                      1)) {
      return false;
    }
    std::string_view rest = numbers;
    for (;;) {
      const auto comma = rest.find(',');
      array.items.emplace_back().assign_number(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return true;
  }

  bool object_member(JsonValue& object) {
    if (at_end()) return set_fault("EOF while parsing an object");
    if (peek() != '"') return set_fault("key must be a string");
    std::string key;
    if (!scan_string(key)) return false;
    if (!count_values(1)) return false;
    object.keys.push_back(std::move(key));
    skip_blanks();
    if (at_end() || peek() != ':') return set_fault("expected `:`");
    ++pos_;
    object.items.emplace_back();
    return begin_value(object.items.back());
  }

  // Reads a scalar into `out`, or opens a container there (its contents follow in step()).
  bool begin_value(JsonValue& out) {
    skip_blanks();
    if (at_end()) return set_fault("EOF while parsing a value");
    switch (peek()) {
      case '{':
      case '[':
        // Refused before anything deeper is read or built.
        if (stack_.size() >= kMaxJsonDepth) {
          error_ =
              "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels at " + place(pos_);
          return false;
        }
        out.kind = peek() == '{' ? JsonValue::Kind::Object : JsonValue::Kind::Array;
        ++pos_;
        stack_.push_back(Frame{&out});
        return true;
      case '"':
        out.kind = JsonValue::Kind::String;
        return scan_string(out.text);
      case 't':
        out.kind = JsonValue::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::Bool;
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        std::string_view source;
        if (!scan_number(source)) return false;
        out.assign_number(source);
        return true;
      }
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return set_fault("expected value");
    pos_ += word.size();
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  void skip_digits() {
    while (!at_end() && is_digit(peek())) ++pos_;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool scan_number(std::string_view& source) {
    const std::size_t start = pos_;
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end() || !is_digit(peek()))
      return set_fault(pos_ == start ? "expected value" : "invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      skip_digits();
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) return set_fault("invalid number");
      skip_digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return set_fault("invalid number");
      skip_digits();
    }
    source = in_.substr(start, pos_ - start);
    return true;
  }

  bool hex4(char32_t& unit) {
    if (in_.size() - pos_ < 4) return set_fault("EOF while parsing a string");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return set_fault("invalid escape");
      }
      ++pos_;
    }
    return true;
  }

  bool escape(std::string& out) {
    if (at_end()) return set_fault("EOF while parsing a string");
    const char c = in_[pos_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        --pos_;
        return set_fault("invalid escape");
    }
    char32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return set_fault("lone surrogate escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      char32_t low = 0;
      if (in_.substr(pos_, 2) != "\\u") return set_fault("lone surrogate escape");
      pos_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return set_fault("lone surrogate escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // The string starting at the quotation mark under pos_, unescaped, into `out`.
  bool scan_string(std::string& out) {
    ++pos_;
    out.clear();
    for (;;) {
      // Copy the run of plain ASCII at once.
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto b = static_cast<unsigned char>(peek());
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++pos_;
      }
      out.append(in_.substr(run, pos_ - run));
      if (at_end()) return set_fault("EOF while parsing a string");
      const auto b = static_cast<unsigned char>(peek());
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        ++pos_;
        if (!escape(out)) return false;
      } else if (b < 0x20) {
        return set_fault("control character in string");
      } else {
        const Utf8Char decoded = decode_utf8_at(in_, pos_);
        if (decoded.code_point == 0xFFFD && decoded.length == 1) {
          return set_fault("ill-formed UTF-8 byte");
        }
        out.append(in_.substr(pos_, decoded.length));
        pos_ += decoded.length;
      }
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  // The open containers, innermost last. Pointers stay valid: a container's `items` only
  // grows while it is the innermost one.
  std::vector<Frame> stack_;
  std::string error_;
  std::size_t values_ = 0;  // values kept so far outside packed arrays
};

}  // namespace

Result<JsonValue> parse_reply_json(std::string_view text) {
  return ReplyParser(text).parse();
}

// The UTF-8 byte-order mark, which the JSON grammar does not allow before a text (the parser
// library would skip it).
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Result<JsonValue> parse_json(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    return fail("parse error at line 1, column 1: byte-order mark before the JSON text");
  }
  // The library takes a NUL byte for the end of the input and would accept what follows it;
  // JSON has no place for one outside a string, and inside one it must be escaped.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("parse error at " + place_in(text, nul) + ": unexpected NUL byte");
  }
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
// Magnitudes beyond T's range become ±infinity; below its smallest subnormal, ±0. A number
// beyond a double's range (kept only by parse_reply_json) is an error, as parse_json gives it.
template <class T>
Result<T> read_number(const JsonValue& value, std::string_view expected) {
  switch (value.kind) {
    case JsonValue::Kind::Integer:
    case JsonValue::Kind::Unsigned:
      break;
    case JsonValue::Kind::Float:
      if (std::isinf(value.floating)) return fail("number overflow parsing '" + value.text + "'");
      break;
    default:
      return fail(invalid_type_text(value, expected));
  }
  auto number = nearest<T>(value.text);
  if (!number) return fail(invalid_type_text(value, expected));
  return *number;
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

// JSON in the system's two directions.
//
// Writing: `Json` (nlohmann::ordered_json, keys kept in insertion order) and `to_json_text`,
// which gives the compact form the interface and the database receive: no blanks between
// tokens, only the escapes JSON requires (\" \\ \b \t \n \f \r, and \u00xx with lower-case
// hex for the other control characters), the solidus and all non-ASCII characters unchanged.
//
// Reading: `parse_json` (command arguments, stored texts) and `parse_reply_json` (bodies and
// lines that a model server or cloud service sends), with the readers below, apply the
// strict reading rules shared by everything the system reads:
//  - the whole text is one JSON value; blanks, tabs, carriage returns and line feeds may
//    surround it, anything else before or after it is an error (a byte-order mark included);
//  - keys a record does not list are ignored; a listed key given twice is an error
//    ("duplicate field `k`"); a missing required key is an error ("missing field `k`");
//  - a value of the wrong type is an error ("invalid type: string \"x\", expected a
//    boolean"); null is accepted only where the reader asks for an optional value;
//  - an element of a list that cannot be read makes the whole list unreadable.
// The two parsers differ in one way: parse_json refuses a number too large for a double
// wherever it stands, while parse_reply_json keeps it, so that a reply's keys that are never
// read may hold any value; reading such a number is then the error ("number overflow parsing
// '1e400'"). parse_reply_json also keeps an array whose elements are all numbers as their
// source text (see JsonValue::packed), so a long embedding costs a few bytes per number.
// Numbers keep their source text, so a float is the nearest 32-bit float to the decimal.
// Arrays and objects may nest at most `kMaxJsonDepth` levels: a deeper text is refused while
// it is read, before the tree grows (no interface, model server or cloud service sends more).
// A reply may hold at most `kMaxReplyValues` values outside packed number arrays, so a body of
// many tiny values (`[null,null,…]`) cannot cost a hundred times its size in memory.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvane {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 512;
inline constexpr std::size_t kMaxReplyValues = std::size_t{1} << 20;

// The compact text of `value`. Fails (with the writer's text) only for text that is not
// valid UTF-8.
Result<std::string> to_json_text(const Json& value);

// A parsed JSON value that keeps what strict reading needs: repeated object keys (in
// order) and the source text of numbers.
struct JsonValue {
  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  // Frees nested values with a loop, not by recursion, so no tree is deep enough to overflow
  // the stack when it goes.
  ~JsonValue();

  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Array read by parse_reply_json whose elements are all numbers: `items` is empty and
  // `text` holds the elements' source texts joined by ",". Visit elements with
  // for_each_element, which works for both forms.
  bool packed = false;
  std::int64_t integer = 0;       // Kind::Integer (negative numbers)
  std::uint64_t unsigned_ = 0;    // Kind::Unsigned (non-negative integers)
  double floating = 0;            // Kind::Float
  std::string text;               // String: the value; numbers: their source text; packed
                                  // Array: its numbers
  std::vector<JsonValue> items;   // Array: the elements; Object: the member values
  std::vector<std::string> keys;  // Object: keys[i] names items[i] (repeats kept, in order)

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }

  // The number of elements of an array (packed or not), of members of an object; 0 else.
  std::size_t size() const;

  // Calls `visit(const JsonValue&)` for each element of an array in order, until it answers
  // false; answers false when it stopped early. A packed array's elements are made one at a
  // time into a scratch value, valid only during the call.
  template <class F>
  bool for_each_element(F&& visit) const {
    if (!packed) {
      for (const auto& item : items) {
        if (!visit(item)) return false;
      }
      return true;
    }
    JsonValue scratch;
    std::string_view rest = text;
    for (;;) {
      const auto comma = rest.find(',');
      scratch.assign_number(rest.substr(0, comma));
      if (!visit(static_cast<const JsonValue&>(scratch))) return false;
      if (comma == std::string_view::npos) return true;
      rest.remove_prefix(comma + 1);
    }
  }

  // Makes this value the number whose source text is `source`, which must follow the JSON
  // number grammar: an integer without fraction or exponent that fits 64 bits is Integer
  // (negative) or Unsigned, anything else Float (±infinity beyond a double's range).
  void assign_number(std::string_view source);
  // How an error text names this value: `string "x"`, `integer `5``, `boolean `true``,
  // `floating point `1.5``, `null`, `sequence`, `map`.
  std::string describe() const;
};

// Parses one whole JSON text. Errors carry the parser's text with its position, e.g. "parse
// error at line 1, column 3: syntax error while parsing value - unexpected '{'; expected end
// of input", "number overflow parsing '1e999'" (a number no type can hold), "nested deeper
// than 512 levels at line 1, column 513", "parse error at line 1, column 1: byte-order mark
// before the JSON text", "parse error at line 1, column 8: unexpected NUL byte". Invalid UTF-8
// and lone surrogate escapes are errors; the input quoted in an error is cut short and always
// valid UTF-8.
Result<JsonValue> parse_json(std::string_view text);

// Parses one whole JSON text that a server sent, by the same grammar and limits as
// parse_json, except that a number of any magnitude is kept (see the top of this file) and
// all-number arrays are packed. Errors name the fault and its place, e.g. "expected value at
// line 1, column 1", "trailing characters at line 1, column 8", "ill-formed UTF-8 byte at
// line 1, column 7", "nested deeper than 512 levels at line 1, column 513"; callers turn
// them into their own decoding text.
Result<JsonValue> parse_reply_json(std::string_view text);

// "invalid type: <describe()>, expected <expected>"
std::string invalid_type_text(const JsonValue& value, std::string_view expected);

// Typed reads of one value. Supported T: std::string, bool, std::int64_t, std::uint64_t,
// float, double, std::vector<U> of a supported U, std::optional<U> (null reads as nullopt).
template <class T>
struct JsonRead;  // specialised below and in json.cpp

template <class T>
Result<T> read_as(const JsonValue& value) {
  return JsonRead<T>::read(value);
}

#define QUORVANE_JSON_SCALAR(T)                    \
  template <>                                      \
  struct JsonRead<T> {                             \
    static Result<T> read(const JsonValue& value); \
  };
QUORVANE_JSON_SCALAR(std::string)
QUORVANE_JSON_SCALAR(bool)
QUORVANE_JSON_SCALAR(std::int64_t)
QUORVANE_JSON_SCALAR(std::uint64_t)
QUORVANE_JSON_SCALAR(float)
QUORVANE_JSON_SCALAR(double)
#undef QUORVANE_JSON_SCALAR

template <class U>
struct JsonRead<std::vector<U>> {
  static Result<std::vector<U>> read(const JsonValue& value) {
    if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
    std::vector<U> out;
    out.reserve(value.size());
    std::optional<Error> error;
    value.for_each_element([&](const JsonValue& item) {
      auto element = read_as<U>(item);
      if (!element) {
        error = element.err();
        return false;
      }
      out.push_back(std::move(*element));
      return true;
    });
    if (error) return *error;
    return out;
  }
};

template <class U>
struct JsonRead<std::optional<U>> {
  static Result<std::optional<U>> read(const JsonValue& value) {
    if (value.is_null()) return std::optional<U>();
    auto inner = read_as<U>(value);
    if (!inner) return inner.err();
    return std::optional<U>(std::move(*inner));
  }
};

// Reads the members of one JSON object by key.
class ObjectReader {
 public:
  // Fails with the invalid-type text ("expected a map") when `value` is not an object.
  static Result<ObjectReader> of(const JsonValue& value);

  // The member's value, nullptr when the key is absent; "duplicate field `k`" when the key
  // occurs more than once.
  Result<const JsonValue*> find(std::string_view key) const;

  // A required member: "missing field `k`" when absent.
  template <class T>
  Result<T> required(std::string_view key) const {
    auto found = find(key);
    if (!found) return found.err();
    if (*found == nullptr) return missing_field(key);
    return read_as<T>(**found);
  }

  // An optional member: `fallback` when absent. (Use std::optional<U> as T to accept null.)
  template <class T>
  Result<T> optional(std::string_view key, T fallback) const {
    auto found = find(key);
    if (!found) return found.err();
    if (*found == nullptr) return fallback;
    return read_as<T>(**found);
  }

  static Error missing_field(std::string_view key);
  static Error duplicate_field(std::string_view key);

 private:
  explicit ObjectReader(const JsonValue* object) : object_(object) {}
  const JsonValue* object_;
};

}  // namespace quorvane

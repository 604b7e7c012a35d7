#include "common/json.h"

#include "common/utf8.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {
namespace {

TEST(JsonText, CompactWithOnlyTheRequiredEscapes) {
  Json object = Json::object();
  object["z"] = "quote\" back\\ slash/ tab\t nl\n cr\r bs\b ff\f";
  object["a"] = std::string("nul\x00 us\x1f del\x7f", 13);
  object["n"] = "Dür € 𝄞";
  object["i"] = -42;
  object["o"] = nullptr;
  auto text = to_json_text(object);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"z":"quote\" back\\ slash/ tab\t nl\n cr\r bs\b ff\f",)"
                   R"("a":"nul\u0000 us\u001f del)"
                   "\x7f"
                   R"(","n":"Dür € 𝄞","i":-42,"o":null})");
}

TEST(JsonText, InvalidUtf8IsAnError) {
  EXPECT_FALSE(to_json_text(Json("bad \xFF byte")).ok());
}

// Both parsers: command arguments (strict) and server replies, which differ only in keeping
// numbers of any magnitude.
TEST(JsonParse, WholeTextIsOneValue) {
  struct Case {
    std::string text;
    bool strict;
    bool reply;
  };
  const Case cases[] = {
      {R"({"a":1})", true, true},
      {" \t\r\n{\"a\":1} \r\n\t", true, true},
      {R"({"a":1} x)", false, false},
      {R"({"a":1}{})", false, false},
      {"", false, false},
      {"   ", false, false},
      {R"({"a":1,})", false, false},
      {"{\"a\":\"\xFF\"}", false, false},  // invalid UTF-8 inside a string
      {"[1, 2.5, -3e2, true, null, \"x\"]", true, true},
      // Only the four blanks may surround the text; a byte-order mark is not one of them.
      {"\xEF\xBB\xBF{\"a\":1}", false, false},
      {"\f{\"a\":1}", false, false},
      {"{\"a\":1}\v", false, false},
      {"\xC2\xA0{\"a\":1}", false, false},  // no-break space
      {"{\"a\":1}\xE2\x80\xA8", false, false},
      {std::string("{\"a\":1}\0", 8), false, false},
      {std::string("{\"a\":1}\0x", 9), false, false},
      {std::string("{\"a\":\"\0\"}", 9), false, false},
      // A number no double holds: refused in arguments, kept in a reply until it is read.
      {R"({"a":1,"unread":1e400})", false, true},
      {R"({"unread":[-1e400, 1)" + std::string(400, '0') + "]}", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json(c.text).ok(), c.strict);
    EXPECT_EQ(parse_reply_json(c.text).ok(), c.reply);
  }
  EXPECT_NE(parse_json("{} x").error().find("line 1"), std::string::npos);
  EXPECT_EQ(parse_reply_json("{}\n x").error(), "trailing characters at line 2, column 2");
  EXPECT_EQ(parse_json(std::string("{}\n \0", 5)).error(),
            "parse error at line 2, column 2: unexpected NUL byte");
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{}").error(),
            "parse error at line 1, column 1: byte-order mark before the JSON text");
}

// The reply parser is ours: on the texts where grammar slips hide it must agree with the
// library parser, and build the same tree.
TEST(JsonParse, ReplyParserFollowsTheGrammarOfTheStrictOne) {
  const char* texts[] = {
      "0",
      "-0",
      "01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "1E+2",
      "-2.50e-3",
      "1.0",
      "0x1",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e-400",
      "123456789012345678901234567890",
      "[1,2",
      "[1,,2]",
      "[,1]",
      "[1 2]",
      "[]",
      "[ ]",
      "{}",
      "{ }",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":1,}",
      "[1,]",
      "true",
      "tru",
      "nul",
      "nullx",
      "false ",
      "\"\"",
      "\"a",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\u20AC\"",
      "\"\\ud834\\udd1e\"",
      "\"\\ud834\"",
      "\"\\udd1e\"",
      "\"\\ud834\\u0041\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"tab\there\"",
      "\"nl\nhere\"",
      "\"\x7f\"",
      "\"Dür € 𝄞\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"",
      "\"\\u0000\"",
      "[1,\"a\",[2,3],{\"k\":[4.5,-6]}]",
      "[1,2,{\"k\":null}]",
      "{\"a\":[1,2],\"a\":{\"b\":[true,false]}}",
  };
  std::function<void(const JsonValue&, const JsonValue&)> same = [&](const JsonValue& a,
                                                                     const JsonValue& b) {
    ASSERT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.describe(), b.describe());
    EXPECT_EQ(a.keys, b.keys);
    ASSERT_EQ(a.size(), b.size());
    if (a.kind == JsonValue::Kind::Bool) {
      EXPECT_EQ(a.boolean, b.boolean);
    }
    if (a.kind == JsonValue::Kind::Integer) {
      EXPECT_EQ(a.integer, b.integer);
    }
    if (a.kind == JsonValue::Kind::Unsigned) {
      EXPECT_EQ(a.unsigned_, b.unsigned_);
    }
    if (a.kind == JsonValue::Kind::Float) {
      EXPECT_EQ(a.floating, b.floating);
    }
    if (a.kind == JsonValue::Kind::String) {
      EXPECT_EQ(a.text, b.text);
    }
    std::vector<JsonValue> elements;
    b.for_each_element([&](const JsonValue& e) {
      elements.push_back(e);
      return true;
    });
    if (a.is_array()) {
      for (std::size_t i = 0; i < a.items.size(); ++i) same(a.items[i], elements[i]);
    } else {
      for (std::size_t i = 0; i < a.items.size(); ++i) same(a.items[i], b.items[i]);
    }
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto strict = parse_json(text);
    auto reply = parse_reply_json(text);
    ASSERT_EQ(strict.ok(), reply.ok()) << (strict ? reply.error() : strict.error());
    if (strict) same(*strict, *reply);
  }
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, NestingIsLimitedTo512Levels) {
  auto deepest = parse_json(nested(kMaxJsonDepth, "1"));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  auto objects = parse_json(nested(kMaxJsonDepth - 1, R"({"a":2})"));
  ASSERT_TRUE(objects.ok()) << objects.error();

  auto one_more = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(one_more.ok());
  EXPECT_EQ(one_more.error(), "nested deeper than 512 levels at line 1, column 513");

  // The position counts lines, skips brackets inside strings, and the object is a level too.
  auto later = parse_json("{\"k\":\"[[{{\",\n \"v\":" + nested(kMaxJsonDepth) + "}");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "nested deeper than 512 levels at line 2, column 517");

  // A million levels (the size of a hostile request) is refused without building the tree.
  auto hostile = parse_json("{\"matterId\":" + nested(1'000'000) + "}");
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().rfind("nested deeper than 512 levels", 0), 0u);

  // Replies have the same limit, at the same place.
  EXPECT_TRUE(parse_reply_json(nested(kMaxJsonDepth, "1")).ok());
  EXPECT_EQ(parse_reply_json(nested(kMaxJsonDepth + 1)).error(),
            "nested deeper than 512 levels at line 1, column 513");
  EXPECT_EQ(parse_reply_json("{\"k\":\"[[{{\",\n \"v\":" + nested(kMaxJsonDepth) + "}").error(),
            "nested deeper than 512 levels at line 2, column 517");
  EXPECT_EQ(parse_reply_json("{\"x\":" + nested(1'000'000) + "}")
                .error()
                .rfind("nested deeper than 512 levels", 0),
            0u);
}

// A reply of many tiny values would cost about a hundred times its size as a tree; it is
// refused at the value past the budget. Numbers in a packed array do not count.
TEST(JsonParse, ReplyValuesAreBudgeted) {
  auto many = [](std::size_t n, std::string_view value) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) text += ',';
      text += value;
    }
    return text + "]";
  };
  EXPECT_TRUE(parse_reply_json(many(kMaxReplyValues, "null")).ok());
  const std::string over = "more than " + std::to_string(kMaxReplyValues) + " values at ";
  EXPECT_EQ(parse_reply_json(many(kMaxReplyValues + 1, "null")).error().rfind(over, 0), 0u);
  EXPECT_EQ(parse_reply_json(many(kMaxReplyValues / 2 + 1, R"({"a":1})")).error().rfind(over, 0),
            0u);
  // Numbers stay packed however many there are, until something else joins them.
  EXPECT_TRUE(parse_reply_json(many(kMaxReplyValues + 1, "1")).ok());
  auto mixed = many(kMaxReplyValues, "1");
  mixed.insert(mixed.size() - 1, ",null");
  EXPECT_EQ(parse_reply_json(mixed).error().rfind(over, 0), 0u);
}

TEST(JsonValueTree, AVeryDeepTreeIsFreedWithoutRecursion) {
  // Built by hand, past what the reader accepts: its destruction must not recurse per level.
  JsonValue root;
  JsonValue* node = &root;
  for (int i = 0; i < 1'000'000; ++i) {
    node->kind = JsonValue::Kind::Array;
    node->items.emplace_back();
    node = &node->items.back();
  }
  JsonValue copy_of_leaf = *node;
  EXPECT_TRUE(copy_of_leaf.is_null());
}

TEST(JsonParse, ErrorsQuoteTheInputShortAndAsValidUtf8) {
  auto bad_byte = parse_json("{\"a\":\"" + std::string(100'000, 'x') + "\xFF\"}");
  ASSERT_FALSE(bad_byte.ok());
  EXPECT_LT(bad_byte.error().size(), 400u);
  EXPECT_TRUE(is_valid_utf8(bad_byte.error())) << bad_byte.error();
  EXPECT_NE(bad_byte.error().find("ill-formed UTF-8 byte"), std::string::npos);
  EXPECT_EQ(parse_reply_json("{\"a\":\"" + std::string(100'000, 'x') + "\xFF\"}").error(),
            "ill-formed UTF-8 byte at line 1, column 100007");
}

TEST(JsonRead, ObjectMembersFollowTheStrictRules) {
  auto value = parse_json(
      R"({"name":"n","flag":true,"count":3,"unknown":1,"unknown":[null],"nothing":null,"twice":1,"twice":2})");
  ASSERT_TRUE(value.ok());
  auto reader = ObjectReader::of(*value);
  ASSERT_TRUE(reader.ok());

  EXPECT_EQ(*reader->required<std::string>("name"), "n");
  EXPECT_EQ(*reader->required<bool>("flag"), true);
  EXPECT_EQ(*reader->required<std::int64_t>("count"), 3);
  EXPECT_EQ(reader->required<std::string>("missing").error(), "missing field `missing`");
  EXPECT_EQ(reader->required<std::int64_t>("twice").error(), "duplicate field `twice`");
  EXPECT_EQ(reader->required<bool>("name").error(),
            "invalid type: string \"n\", expected a boolean");
  EXPECT_EQ(reader->required<std::string>("count").error(),
            "invalid type: integer `3`, expected a string");
  // null only where an optional value is asked for
  EXPECT_EQ(reader->required<std::string>("nothing").error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(*reader->required<std::optional<std::string>>("nothing"), std::nullopt);
  EXPECT_EQ(*reader->optional<std::int64_t>("absent", 7), 7);
  EXPECT_EQ(reader->optional<std::int64_t>("name", 7).error(),
            "invalid type: string \"n\", expected i64");

  auto not_object = parse_json("[1]");
  EXPECT_EQ(ObjectReader::of(*not_object).error(), "invalid type: sequence, expected a map");
}

TEST(JsonRead, NumbersAndLists) {
  auto value = parse_json(R"([1, 0.1, -2.5e-3, 1e40, 3.4028235e38])");
  ASSERT_TRUE(value.ok());
  auto floats = read_as<std::vector<float>>(*value);
  ASSERT_TRUE(floats.ok());
  ASSERT_EQ(floats->size(), 5u);
  EXPECT_EQ((*floats)[0], 1.0f);
  EXPECT_EQ((*floats)[1], 0.1f);  // nearest float to the decimal
  EXPECT_EQ((*floats)[2], -2.5e-3f);
  EXPECT_TRUE(std::isinf((*floats)[3]));
  EXPECT_EQ((*floats)[4], 3.4028235e38f);

  auto extremes = parse_json(R"([-1e40, 1e-50, -1e-50, 123456789012345678901234567890])");
  auto read = read_as<std::vector<float>>(*extremes);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)[0], -std::numeric_limits<float>::infinity());
  EXPECT_EQ((*read)[1], 0.0f);
  EXPECT_TRUE(std::signbit((*read)[2]));
  EXPECT_FLOAT_EQ((*read)[3], 1.2345679e29f);

  // One unreadable element makes the whole list unreadable.
  auto mixed = parse_json(R"([1, "2", 3])");
  EXPECT_EQ(read_as<std::vector<float>>(*mixed).error(),
            "invalid type: string \"2\", expected f32");

  auto negative = parse_json("-1");
  EXPECT_FALSE(read_as<std::uint64_t>(*negative).ok());
  EXPECT_EQ(*read_as<std::int64_t>(*negative), -1);
  auto fraction = parse_json("1.5");
  EXPECT_EQ(read_as<std::int64_t>(*fraction).error(),
            "invalid type: floating point `1.5`, expected i64");
}

// Integers at and just past the ends of the 64-bit ranges, through both parsers and packed
// arrays alike: a value that does not fit is an error, never a wrapped number.
TEST(JsonRead, IntegersAtTheEndsOfTheirRanges) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> i64;   // nullopt: must not read as i64
    std::optional<std::uint64_t> u64;  // nullopt: must not read as u64
  };
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"9223372036854775807", kI64Max, std::uint64_t{kI64Max}},
      {"9223372036854775808", std::nullopt, std::uint64_t{kI64Max} + 1},  // 2^63
      {"-9223372036854775808", kI64Min, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},  // -2^63 - 1
      {"18446744073709551615", std::nullopt, kU64Max},
      {"18446744073709551616", std::nullopt, std::nullopt},  // 2^64
      {"0", 0, 0},
      {"-0", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> forms = {"", "reply ", "packed "};
    for (const auto& form : forms) {
      SCOPED_TRACE(form);
      // A null beside the number keeps the reply's array unpacked.
      auto parsed = form.empty()       ? parse_json(c.text)
                    : form == "reply " ? parse_reply_json("[" + c.text + ",null]")
                                       : parse_reply_json("[" + c.text + "]");
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      ASSERT_EQ(parsed->packed, form == "packed ");
      std::optional<JsonValue> element;
      if (form.empty()) {
        element = *parsed;
      } else {
        (void)parsed->for_each_element([&](const JsonValue& v) {
          element = v;
          return false;
        });
      }
      ASSERT_TRUE(element.has_value());
      const auto as_i64 = read_as<std::int64_t>(*element);
      const auto as_u64 = read_as<std::uint64_t>(*element);
      if (c.i64) {
        ASSERT_TRUE(as_i64.ok()) << as_i64.error();
        EXPECT_EQ(*as_i64, *c.i64);
      } else {
        EXPECT_FALSE(as_i64.ok()) << *as_i64;
      }
      if (c.u64) {
        ASSERT_TRUE(as_u64.ok()) << as_u64.error();
        EXPECT_EQ(*as_u64, *c.u64);
      } else {
        EXPECT_FALSE(as_u64.ok()) << *as_u64;
      }
    }
  }
}

// A reply keeps any number, but reading one no double holds fails as it would in arguments;
// beyond a float only, it reads as infinity.
TEST(JsonRead, ReplyNumbersBeyondADouble) {
  auto reply = parse_reply_json(R"({"f":[0.5,1e400],"d":-1e400,"big":1)" + std::string(400, '0') +
                                R"(,"tiny":1e-400,"g":1e39})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto reader = ObjectReader::of(*reply);
  EXPECT_EQ(reader->required<std::vector<float>>("f").error(), "number overflow parsing '1e400'");
  EXPECT_EQ(reader->required<double>("d").error(), "number overflow parsing '-1e400'");
  EXPECT_FALSE(reader->required<double>("big").ok());
  EXPECT_FALSE(reader->required<std::uint64_t>("big").ok());
  EXPECT_EQ(*reader->required<double>("tiny"), 0.0);
  EXPECT_EQ(*reader->required<float>("g"), std::numeric_limits<float>::infinity());
}

// All-number arrays of a reply are packed; every reader sees the same elements either way.
TEST(JsonRead, PackedReplyArraysReadLikeOthers) {
  auto reply = parse_reply_json(
      R"({"v":[1, -2.5e-1 ,0,-0,18446744073709551615],"mixed":[1,2,"x",3],"s":[7],"e":[]})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto reader = ObjectReader::of(*reply);
  const JsonValue& v = **reader->find("v");
  EXPECT_TRUE(v.packed);
  EXPECT_TRUE(v.items.empty());
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(*read_as<std::vector<float>>(v),
            (std::vector<float>{1.0F, -0.25F, 0.0F, 0.0F, 1.8446744e19F}));
  EXPECT_EQ(read_as<std::vector<std::int64_t>>(v).error(),
            "invalid type: floating point `-2.5e-1`, expected i64");
  EXPECT_EQ(read_as<std::vector<std::string>>(v).error(),
            "invalid type: integer `1`, expected a string");

  const JsonValue& mixed = **reader->find("mixed");
  EXPECT_FALSE(mixed.packed);
  ASSERT_EQ(mixed.items.size(), 4u);
  EXPECT_EQ(mixed.items[1].describe(), "integer `2`");
  EXPECT_EQ(read_as<std::vector<float>>(mixed).error(), "invalid type: string \"x\", expected f32");

  EXPECT_EQ(*reader->required<std::vector<std::uint64_t>>("s"), std::vector<std::uint64_t>{7});
  EXPECT_FALSE((**reader->find("e")).packed);
  EXPECT_TRUE(reader->required<std::vector<float>>("e")->empty());
  // The copy of a packed array is packed alike.
  JsonValue copy = v;
  EXPECT_EQ(*read_as<std::vector<double>>(copy), *read_as<std::vector<double>>(v));
}

TEST(JsonRead, NumbersIgnoreTheProcessLocale) {
  // A desktop toolkit switches LC_NUMERIC to the user's locale; a comma decimal mark there must
  // not cut "0.5" to 0. Skipped when the machine has no such locale.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr && *std::localeconv()->decimal_point == ',') {
      switched = true;
      break;
    }
  }
  auto value = parse_json("[0.5, 2.25e1]");
  auto floats = read_as<std::vector<float>>(*value);
  auto doubles = read_as<std::vector<double>>(*value);
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(floats.ok() && doubles.ok());
  EXPECT_EQ(*floats, (std::vector<float>{0.5f, 22.5f}));
  EXPECT_EQ(*doubles, (std::vector<double>{0.5, 22.5}));
  if (!switched) GTEST_SKIP() << "no locale with a comma decimal mark on this machine";
}

}  // namespace
}  // namespace quorvane

#include "common/json.h"

#include "common/utf8.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>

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

TEST(JsonParse, WholeTextIsOneValue) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\":1} \r\n\t", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"", false},
      {"   ", false},
      {R"({"a":1,})", false},
      {"{\"a\":\"\xFF\"}", false},  // invalid UTF-8 inside a string
      {"[1, 2.5, -3e2, true, null, \"x\"]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).ok(), c.ok) << c.text;
  EXPECT_NE(parse_json("{} x").error().find("line 1"), std::string::npos);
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

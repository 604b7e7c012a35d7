// The conversation layout operation by operation: positions, fonts, colours, wrapping and page
// breaks, exactly as the single-precision arithmetic gives them.
#include "export/pdf_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/records.h"
#include "export/matter_pdf.h"
#include "messages.h"

namespace quorvane {
namespace {

using testing::message;

constexpr float k = kMmToPt;

// The texts of a page's show-text operations, in order.
std::vector<std::string> shown_texts(const PdfOpList& ops) {
  std::vector<std::string> texts;
  for (const auto& op : ops) {
    if (const auto* show = std::get_if<ShowTextOp>(&op)) texts.push_back(show->text);
  }
  return texts;
}

// Each shown line with the height of its baseline in mm, replaying the text moves.
struct PlacedLine {
  std::string text;
  float baseline_mm;
  SetFontOp font;
  PdfColor color;
};

std::vector<PlacedLine> placed_lines(const PdfOpList& ops) {
  std::vector<PlacedLine> lines;
  float line_start_pt = 0;
  SetFontOp font{PdfFont::kHelvetica, 0};
  PdfColor color;
  for (const auto& op : ops) {
    if (std::holds_alternative<BeginTextOp>(op)) line_start_pt = 0;
    if (const auto* move = std::get_if<SetTextPositionOp>(&op)) line_start_pt += move->y_pt;
    if (const auto* f = std::get_if<SetFontOp>(&op)) font = *f;
    if (const auto* c = std::get_if<SetFillColorOp>(&op)) color = c->color;
    if (const auto* show = std::get_if<ShowTextOp>(&op)) {
      lines.push_back({show->text, line_start_pt / k, font, color});
    }
  }
  return lines;
}

TEST(PdfLayoutTest, LineHeightsAndWrapLimitsFollowTheFontSize) {
  struct Case {
    float size;
    float height_mm;
    std::size_t limit;
  };
  for (const Case& c : std::vector<Case>{{18, 8.5725f, 55},
                                         {11, 5.23875f, 90},
                                         {10, 4.7625f, 99},
                                         {9, 4.28625f, 110},
                                         {8, 3.81f, 124},
                                         {100, 47.625f, 10}}) {
    SCOPED_TRACE(c.size);
    EXPECT_FLOAT_EQ(pdf_line_height_mm(c.size), c.height_mm);
    EXPECT_EQ(pdf_wrap_limit(c.size), c.limit);
  }
}

TEST(PdfLayoutTest, AnEmptyConversationIsOnePageOfExactOperations) {
  const auto pages =
      lay_out_conversation("Tallard v. Meridian", {}, std::nullopt, "January 9, 2026 at 4:05 PM");
  ASSERT_EQ(pages.size(), 1u);
  const PdfOpList expected = {
      BeginTextOp{},
      SetFontOp{PdfFont::kHelveticaBold, 18},
      SetFillColorOp{kInkColor},
      SetTextPositionOp{20.0f * k, 259.4f * k},
      ShowTextOp{"Tallard v. Meridian"},
      SetFontOp{PdfFont::kHelvetica, 9},
      SetFillColorOp{kGreyColor},
      SetTextPositionOp{0, -(k * pdf_line_height_mm(9))},
      ShowTextOp{"Generated January 9, 2026 at 4:05 PM"},
      SetTextPositionOp{0, -(8.0f * k)},
      SetFontOp{PdfFont::kHelvetica, 11},
      SetFillColorOp{kGreyColor},
      SetTextPositionOp{0, -(k * pdf_line_height_mm(11))},
      ShowTextOp{"No conversation yet."},
      EndTextOp{},
  };
  EXPECT_EQ(pages[0], expected);
  EXPECT_NEAR(20.0f * k, 56.69292f, 1e-4);
  EXPECT_NEAR(-(8.0f * k), -22.677168f, 1e-4);
}

TEST(PdfLayoutTest, SpeakersSourcesAndGapsOfAConversation) {
  const Citation cite{"d1", "MSA.pdf", "passage 3", "Either party may terminate\u2026"};
  const auto pages = lay_out_conversation(
      "M", {message("user", "Q?"), message("assistant", "A.", {cite}), message("User", "")},
      std::nullopt, "D");
  ASSERT_EQ(pages.size(), 1u);
  const auto lines = placed_lines(pages[0]);
  ASSERT_EQ(lines.size(), 11u);
  const std::vector<std::string> texts = {"M",
                                          "Generated D",
                                          "You",
                                          "Q?",
                                          "Quorvane",
                                          "A.",
                                          "SOURCES",
                                          "- MSA.pdf - passage 3",
                                          "Either party may terminate...",
                                          "Quorvane",
                                          ""};
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(lines[i].text, texts[i]) << i;

  EXPECT_EQ(lines[2].color, kAccentColor);  // "You"
  EXPECT_EQ(lines[4].color, kInkColor);     // "Quorvane"
  EXPECT_EQ(lines[9].color, kInkColor);     // role "User" is not the user
  EXPECT_EQ(lines[6].font, (SetFontOp{PdfFont::kHelveticaBold, 8}));
  EXPECT_EQ(lines[7].font, (SetFontOp{PdfFont::kHelveticaBold, 9}));
  EXPECT_EQ(lines[8].font, (SetFontOp{PdfFont::kHelveticaOblique, 9}));
  EXPECT_EQ(lines[8].color, kGreyColor);

  // Relative moves: each line one own-height below the previous one, plus the gaps.
  auto drop = [&](std::size_t i) { return lines[i - 1].baseline_mm - lines[i].baseline_mm; };
  EXPECT_NEAR(drop(2), 8.0f + pdf_line_height_mm(10), 1e-3);  // gap after the date line
  EXPECT_NEAR(drop(4), 6.0f + pdf_line_height_mm(10), 1e-3);  // gap after a message
  EXPECT_NEAR(drop(6), 2.0f + pdf_line_height_mm(8), 1e-3);   // gap before the sources
  EXPECT_NEAR(drop(9), 6.0f + pdf_line_height_mm(10), 1e-3);  // after the excerpt
  EXPECT_NEAR(drop(10), pdf_line_height_mm(11), 1e-3);        // empty content: one line
}

TEST(PdfLayoutTest, ALogoIsPlacedSixteenMillimetresTallAboveTheTitle) {
  const auto pages = lay_out_conversation("M", {}, LogoPlacement{0, 200, 100}, "D");
  ASSERT_EQ(pages.size(), 1u);
  const auto* place = std::get_if<PlaceImageOp>(&pages[0].front());
  ASSERT_NE(place, nullptr);
  EXPECT_TRUE(std::holds_alternative<BeginTextOp>(pages[0][1]));
  EXPECT_NEAR(place->x_pt, 56.692913, 1e-4);
  EXPECT_NEAR(place->y_pt, 689.9527, 1e-3);
  EXPECT_NEAR(place->pixel_height * 72.0 / place->dpi / k, 16.0, 1e-4);
  EXPECT_NEAR(place->pixel_width * 72.0 / place->dpi / k, 32.0, 1e-4);
  EXPECT_NEAR(placed_lines(pages[0])[0].baseline_mm, 237.4f, 1e-4);
}

TEST(PdfLayoutTest, WrappingCountsBytesAndCutsOnlyOverlongWords) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const auto times = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string x = "x";
  const std::string e = "\u00e9";      // two bytes
  const std::string e9 = times(e, 9);  // 18 bytes
  const std::string han = "\u4e2d";    // three bytes
  const std::vector<Case> cases = {
      {"blank text gives one empty line", " \n\t ", {""}},
      {"paragraphs flow into one", "one\n\ntwo\u2003three", {"one two three"}},
      // 9 words of 9 bytes joined by blanks: 89 bytes fit, the tenth would make 99. The
      // letters are narrow (the line prints 222 pt wide), so the bytes end it, not its width.
      {"greedy up to 90 bytes",
       "iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii "
       "iiiiiiiii bbbbbbbbb",
       {"iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii iiiiiiiii "
        "iiiiiiiii",
        "bbbbbbbbb"}},
      // Accented words take two bytes a letter: 4 × 18 + 3 blanks = 75; a fifth makes 94.
      {"accented text holds fewer letters",
       e9 + " " + e9 + " " + e9 + " " + e9 + " " + e9,
       {e9 + " " + e9 + " " + e9 + " " + e9, e9}},
      // A word of exactly the limit is not cut.
      {"a word of 90 bytes stays whole", "a " + times(x, 90) + " b", {"a", times(x, 90), "b"}},
      // Longer: pieces of the limit, alone on their lines; the lines around stay as they were.
      {"a 120-byte word is cut at 90 bytes",
       "a b " + times(x, 120) + " c d",
       {"a b", times(x, 90), times(x, 30), "c d"}},
      // Never inside a character: 1 + 44 × 2 = 89 bytes, one more letter would make 91.
      {"accented pieces end on a character", x + times(e, 50), {x + times(e, 44), times(e, 6)}},
      {"Chinese pieces end on a character", times(han, 40), {times(han, 30), times(han, 10)}},
      // 'W' is 0.944 of the font size wide: 48 of them (498.4 pt) fill the line well before
      // 90 bytes, the 49th would pass its 498.6 pt.
      {"wide letters are cut by the line width",
       times("W", 120),
       {times("W", 48), times("W", 48), times("W", 24)}},
      // "…" prints as three full stops and is measured so; it is never cut inside.
      {"an ellipsis is one character", times(x, 89) + "\u2026" + x, {times(x, 89), "..." + x}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfPageWriter writer;
    writer.current_ops.emplace_back(BeginTextOp{});
    wrap_pdf_text(writer, c.text, PdfFont::kHelvetica, 11, kInkColor);
    EXPECT_EQ(shown_texts(writer.current_ops), c.lines);
  }
}

// A line of wide letters reaches the line width before the byte limit: it breaks before the
// word that would pass the width, measured in the line's own font and size.
TEST(PdfLayoutTest, WrappingBreaksBeforeTheWordThatWouldPassTheLineWidth) {
  struct Style {
    PdfFont font;
    float size;
  };
  const Style message{PdfFont::kHelvetica, 11};
  const Style excerpt{PdfFont::kHelveticaOblique, 9};
  const Style source{PdfFont::kHelveticaBold, 9};
  struct Case {
    const char* name;
    Style style;
    std::string text;
    std::vector<std::string> lines;
  };
  const auto times = [](const std::string& unit, int n, const std::string& between = "") {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? between : "") + unit;
    return out;
  };
  const std::string a9 = times("a", 9);
  const std::string w47 = times("W", 24) + " " + times("W", 23);
  const std::string a5 = times("A", 5);
  const std::vector<Case> cases = {
      // 'a' is 0.556 of the size wide, a blank 0.278: eight words of 9 make 461.8 pt at 11 pt,
      // the ninth 519.9 pt, past the line though only 89 bytes long.
      {"lower-case letters past the width",
       message,
       times(a9, 9, " ") + " bbbbbbbbb",
       {times(a9, 8, " "), a9 + " bbbbbbbbb"}},
      // Two words of 'W' (0.944 of the size), a blank and "i" print 496.6 pt wide and fit;
      // "ii" makes 499.05 pt, 0.44 pt past the line (without its blank it would seem to fit).
      {"a line up to the width fits", message, w47 + " i", {w47 + " i"}},
      {"a line just past the width breaks", message, w47 + " ii", {w47, "ii"}},
      // Under the 90 bytes but 913.8 pt wide: cut as a word wider than the line.
      {"a word wider than the line is cut",
       message,
       "x " + times("W", 88) + " y",
       {"x", times("W", 48), times("W", 40), "y"}},
      // "AAAAA" is 3.335 of the size in Helvetica (15 words and their blanks make 485.3 pt at
      // 9 pt), 3.61 in Helvetica-Bold (14 make 487.4 pt); 12 fit at 11 pt.
      {"capitals in an excerpt",
       excerpt,
       times(a5, 20, " "),
       {times(a5, 15, " "), times(a5, 5, " ")}},
      {"capitals in a source line",
       source,
       times(a5, 20, " "),
       {times(a5, 14, " "), times(a5, 6, " ")}},
      {"capitals in a message",
       message,
       times(a5, 20, " "),
       {times(a5, 12, " "), times(a5, 8, " ")}},
      // Measured as it prints: "..." and "-" (0.834 and 0.333 of the size) make the line
      // 496.6 pt, which fits; the ellipsis and the dash glyphs (1 each) would not.
      {"measured after the replacements",
       message,
       times("W", 46) + " \u2026 \u2014",
       {times("W", 46) + " ... -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfPageWriter writer;
    writer.current_ops.emplace_back(BeginTextOp{});
    wrap_pdf_text(writer, c.text, c.style.font, c.style.size, kInkColor);
    EXPECT_EQ(shown_texts(writer.current_ops), c.lines);
  }
}

TEST(PdfLayoutTest, SanitizingReplacesTypographicPunctuationOnly) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"a\u2013b\u2014c\u2022d\u00B7e", "a-b-c-d-e"},
           {"\u2018x\u2019 \u201Cy\u201D", "'x' \"y\""},
           {"caf\u00e9 \u4e2d \u20ac", "caf\u00e9 \u4e2d \u20ac"},
           {"bad \xFF byte", "bad \xFF byte"},
       }) {
    EXPECT_EQ(sanitize_pdf_text(c.in), c.out) << c.in;
  }
}

TEST(PdfLayoutTest, LongConversationsBreakPagesAboveTheBottomLimit) {
  std::vector<ConversationMessage> messages;
  const Citation cite{"d", "Doc.pdf", "passage 1", std::string(300, 'z')};
  for (int i = 0; i < 60; ++i) {
    messages.push_back(message(i % 2 ? "assistant" : "user",
                               "word " + std::to_string(i) + std::string(200, 'w') + " tail",
                               i % 2 ? std::vector<Citation>{cite} : std::vector<Citation>{}));
  }
  const auto pages = lay_out_conversation("M", messages, std::nullopt, "D");
  ASSERT_GT(pages.size(), 3u);
  std::size_t shown = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(p);
    const auto& ops = pages[p];
    EXPECT_TRUE(std::holds_alternative<BeginTextOp>(ops.front()));
    EXPECT_TRUE(std::holds_alternative<EndTextOp>(ops.back()));
    const auto lines = placed_lines(ops);
    ASSERT_FALSE(lines.empty());
    EXPECT_FLOAT_EQ(lines.front().baseline_mm * k, 259.4f * k);
    for (const auto& line : lines) {
      EXPECT_GE(line.baseline_mm, 20.0f + pdf_line_height_mm(8) - 1e-3f) << line.text;
    }
    shown += lines.size();
  }
  // Nothing lost across the breaks: title, date, and per message the label and 6 lines of
  // text ("word", the digits and 200 'w' cut to the line width in 4 pieces, "tail"), for
  // answers the heading, the source and the excerpt's 300 bytes in 3 pieces.
  EXPECT_EQ(shown, 2u + 60u * 7u + 30u * 5u);
}

TEST(PdfLayoutTest, AGapBelowTheLimitIsLostAtTheNextPageBreak) {
  PdfPageWriter writer;
  writer.current_ops.emplace_back(BeginTextOp{});
  writer.cursor_y_mm = 30.0f;
  write_pdf_line(writer, "first", PdfFont::kHelvetica, 11, kInkColor);  // 24.76 mm left
  add_pdf_gap(writer, 6);  // 18.76 mm: below the limit, but no break yet
  EXPECT_TRUE(writer.pages.empty());
  write_pdf_line(writer, "second", PdfFont::kHelvetica, 11, kInkColor);
  ASSERT_EQ(writer.pages.size(), 1u);
  const PdfOpList expected_start = {BeginTextOp{}, SetFontOp{PdfFont::kHelvetica, 11},
                                    SetFillColorOp{kInkColor},
                                    SetTextPositionOp{20.0f * k, 259.4f * k}};
  EXPECT_EQ(PdfOpList(writer.current_ops.begin(), writer.current_ops.begin() + 4), expected_start);
}

TEST(PdfLayoutTest, DatesUseEnglishNamesAndATwelveHourClock) {
  struct Case {
    int year, month, day, hour, minute;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {2026, 0, 9, 16, 5, "January 9, 2026 at 4:05 PM"},
           {2025, 11, 31, 0, 0, "December 31, 2025 at 12:00 AM"},
           {2024, 4, 20, 12, 30, "May 20, 2024 at 12:30 PM"},
           {2030, 8, 1, 11, 59, "September 1, 2030 at 11:59 AM"},
       }) {
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    EXPECT_EQ(format_pdf_date(t), c.text);
  }
}

}  // namespace
}  // namespace quorvane

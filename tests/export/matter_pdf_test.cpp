// The rendered file read back with poppler: page size, where the lines land, what the text
// reads as once it went through the font encoding, the logo image and the writer's pieces.
#include "export/matter_pdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../db/db_fixture.h"
#include "common/whitespace.h"
#include "export/pdf_document.h"
#include "export/pdf_layout.h"
#include "messages.h"
#include "pdf_reader.h"
#include "test_images.h"

namespace quorvane {
namespace {

using testing::message;
using testing::PdfText;
using testing::TempDir;

std::string file_content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in) << path;
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string fixture(const std::string& name) {
  return file_content(std::string(QUORVANE_TEST_DATA_DIR) + "/" + name);
}

class MatterPdfTest : public ::testing::Test {
 protected:
  // Renders and saves the file, then reads its words back.
  PdfText render(const std::vector<ConversationMessage>& messages,
                 const std::optional<std::string>& logo = std::nullopt,
                 const std::string& name = "Tallard v. Meridian") {
    const auto pdf = render_matter_pdf(name, messages, logo);
    EXPECT_TRUE(pdf) << pdf.error();
    std::ofstream(file(), std::ios::binary) << pdf.value_or("");
    return testing::read_pdf_text(file());
  }
  std::filesystem::path file() const { return dir_.path() / "export.pdf"; }

  TempDir dir_;
};

TEST_F(MatterPdfTest, AnEmptyConversationReadsBackAtItsHeights) {
  const PdfText text = render({});
  ASSERT_EQ(text.pages.size(), 1u);
  EXPECT_DOUBLE_EQ(text.pages[0].width, 612.0);
  EXPECT_DOUBLE_EQ(text.pages[0].height, 792.0);

  const auto* title = text.find("Tallard");
  const auto* date = text.find("Generated");
  const auto* note = text.find("No");
  ASSERT_TRUE(title && date && note);
  EXPECT_NEAR(title->size_pt(), 18.0, 0.01);
  EXPECT_NEAR(title->baseline_mm(), 259.4, 0.01);
  EXPECT_NEAR(title->x_min, 56.69292, 0.01);
  EXPECT_NEAR(date->size_pt(), 9.0, 0.01);
  EXPECT_NEAR(date->baseline_mm(), 259.4 - 4.28625, 0.01);
  EXPECT_NEAR(note->baseline_mm(), date->baseline_mm() - 8.0 - 5.23875, 0.01);
  EXPECT_EQ(text.line_of("No"), (std::vector<std::string>{"No", "conversation", "yet."}));

  std::string date_line;
  for (const auto& word : text.line_of("Generated")) date_line += word + " ";
  static const std::regex kDate(
      R"(Generated (January|February|March|April|May|June|July|August|September|October|)"
      R"(November|December) [1-9][0-9]?, [0-9]{4} at (1[0-2]|[1-9]):[0-5][0-9] (AM|PM) )");
  EXPECT_TRUE(std::regex_match(date_line, kDate)) << date_line;
}

// The desktop shell runs under the user's locale: a decimal comma must not reach the file's
// numbers, and the month stays English.
TEST_F(MatterPdfTest, TheProcessLocaleChangesNothing) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  const auto pdf = render_matter_pdf("Tallard v. Meridian", {message("user", "Frage")}, {});
  std::setlocale(LC_ALL, previous.c_str());  // before reading back: the reader parses numbers
  ASSERT_TRUE(pdf) << pdf.error();
  std::ofstream(file(), std::ios::binary) << *pdf;
  const PdfText text = testing::read_pdf_text(file());
  ASSERT_NE(text.find("Tallard"), nullptr);
  EXPECT_NEAR(text.find("Tallard")->baseline_mm(), 259.4, 0.01);
  EXPECT_NEAR(text.find("Frage")->baseline_mm(), 259.4 - 4.28625 - 8 - 4.7625 - 5.23875, 0.01);
  static const std::regex kEnglish(
      "(January|February|March|April|May|June|July|August|September|October|November|"
      "December)");
  EXPECT_TRUE(std::regex_match(text.line_of("Generated").at(1), kEnglish));
}

TEST_F(MatterPdfTest, TextReadsBackInTheFontEncoding) {
  const Citation cite{"d1", "MSA.pdf", "passage 3", "notice\u2026"};
  const PdfText text = render({
      message("user", "Is the \u201Cagreement\u201D in Z\u00fcrich \u2018final\u2019?"),
      message("assistant", "Yes \u2014 caf\u00e9 \u00c6ther \u4e2d \u20ac5", {cite}),
  });
  EXPECT_EQ(text.line_of("You"), std::vector<std::string>{"You"});
  EXPECT_EQ(text.line_of("Is"), (std::vector<std::string>{"Is", "the", "\"agreement\"", "in",
                                                          "Z\u00fcrich", "'final'?"}));
  EXPECT_EQ(text.line_of("Quorvane"), std::vector<std::string>{"Quorvane"});
  EXPECT_EQ(text.line_of("Yes"),
            (std::vector<std::string>{"Yes", "-", "caf\u00e9", "\u00c6ther", "?", "\u20ac5"}));
  EXPECT_EQ(text.line_of("SOURCES"), std::vector<std::string>{"SOURCES"});
  EXPECT_EQ(text.line_of("MSA.pdf"),
            (std::vector<std::string>{"-", "MSA.pdf", "-", "passage", "3"}));
  EXPECT_EQ(text.line_of("notice..."), std::vector<std::string>{"notice..."});
  EXPECT_NEAR(text.find("notice...")->size_pt(), 9.0, 0.01);
}

TEST_F(MatterPdfTest, LongConversationsFlowOntoMorePages) {
  std::vector<ConversationMessage> messages = {
      message("user", "short " + std::string(120, 'l') + " end")};
  for (int i = 0; i < 80; ++i) {
    messages.push_back(message(i % 2 ? "user" : "assistant",
                               "Paragraph " + std::to_string(i) +
                                   " of a conversation long enough to need several pages, "
                                   "with some words to wrap across the line width."));
  }
  const PdfText text = render(messages);
  ASSERT_GT(text.pages.size(), 2u);
  // Over the 90-byte limit: cut there, each piece alone on its line.
  EXPECT_EQ(text.line_of(std::string(90, 'l')), std::vector<std::string>{std::string(90, 'l')});
  EXPECT_EQ(text.line_of(std::string(30, 'l')), std::vector<std::string>{std::string(30, 'l')});
  for (const auto& page : text.pages) {
    EXPECT_DOUBLE_EQ(page.width, 612.0);
    EXPECT_DOUBLE_EQ(page.height, 792.0);
  }
  std::vector<double> first_baseline(text.pages.size(), 0.0);
  for (const auto& w : text.words) {
    EXPECT_GE(w.baseline_mm(), 20.0) << w.text << " on page " << w.page;
    first_baseline[w.page] = std::max(first_baseline[w.page], w.baseline_mm());
  }
  for (std::size_t p = 1; p < first_baseline.size(); ++p) {
    EXPECT_NEAR(first_baseline[p], 259.4, 0.01) << p;
  }
  EXPECT_NE(text.find("79"), nullptr);  // the last message made it
}

TEST_F(MatterPdfTest, ALogoIsOneImageSixteenMillimetresTallWithItsAspectKept) {
  const PdfText text = render({}, testing::encode_logo(200, 100, true));
  const auto images = testing::list_pdf_images(file());
  ASSERT_EQ(images.size(), 2u);  // the picture and its soft mask
  EXPECT_EQ(images[0].page, 1);
  EXPECT_EQ(images[0].type, "image");
  EXPECT_EQ(images[1].type, "smask");
  EXPECT_EQ(file_content(file()).substr(0, 8), "%PDF-1.4");  // soft masks need 1.4
  EXPECT_EQ(images[0].width, 200);
  EXPECT_EQ(images[0].height, 100);
  // 100 pixels over 16 mm: 158.75 pixels per inch, the same both ways.
  EXPECT_NEAR(images[0].y_ppi, 159, 1);
  EXPECT_EQ(images[0].x_ppi, images[0].y_ppi);
  const auto* title = text.find("Tallard");
  ASSERT_NE(title, nullptr);
  EXPECT_NEAR(title->baseline_mm(), 237.4, 0.01);

  // An opaque JPEG needs no mask.
  render({}, testing::encode_logo(64, 32, false));
  const auto jpeg = testing::list_pdf_images(file());
  ASSERT_EQ(jpeg.size(), 1u);
  EXPECT_EQ(jpeg[0].width, 64);
  EXPECT_EQ(jpeg[0].height, 32);
}

TEST_F(MatterPdfTest, ALogoThatDoesNotDecodeIsLeftOutSilently) {
  std::string cut = testing::encode_logo(200, 100, true);
  cut.resize(cut.size() / 2);
  for (const std::string& logo : {std::string("not an image"), cut, std::string()}) {
    const PdfText text = render({}, logo);
    EXPECT_TRUE(testing::list_pdf_images(file()).empty());
    const auto* title = text.find("Tallard");
    ASSERT_NE(title, nullptr);
    EXPECT_NEAR(title->baseline_mm(), 259.4, 0.01);
  }
}

TEST_F(MatterPdfTest, TheMatterNameIsTheDocumentTitleInAnyScript) {
  struct Case {
    std::string name, title;
  };
  const std::vector<Case> cases = {
      // Held by PDFDocEncoding, typographic characters included.
      {"Acme \u2014 Series A \u00b7 Z\u00fcrich \u201cx\u201d \u20ac",
       "Acme \u2014 Series A \u00b7 Z\u00fcrich \u201cx\u201d \u20ac"},
      // Not held by it: the whole title goes in UTF-16, a character past U+FFFF as a pair.
      {"\u0414\u043e\u0433\u043e\u0432\u043e\u0440 \u5951\u7d04",
       "\u0414\u043e\u0433\u043e\u0432\u043e\u0440 \u5951\u7d04"},
      {"Z\u00fcrich \u4e2d \U0001F600", "Z\u00fcrich \u4e2d \U0001F600"},
      // Single bytes that would read as a UTF-16 byte order mark.
      {"\u00fe\u00ffx", "\u00fe\u00ffx"},
      {"tab\there", "tab?here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    render({}, std::nullopt, c.name);
    const std::string info = testing::run_output("pdfinfo '" + file().string() + "'");
    EXPECT_NE(("\n" + info).find("\nTitle:           " + c.title + "\n"), std::string::npos)
        << info;
  }
  // The page shows the name in the font's encoding.
  const PdfText text = render({}, std::nullopt, "Acme \u2014 Z\u00fcrich \u201cx\u201d \u4e2d");
  EXPECT_EQ(text.line_of("Acme"),
            (std::vector<std::string>{"Acme", "-", "Z\u00fcrich", "\"x\"", "?"}));
}

TEST_F(MatterPdfTest, AnEmptyMessageShowsAnEmptyString) {
  render({message("user", ""), message("assistant", "Answer.")});
  const std::string content = testing::page_contents(file_content(file())).at(0);
  // The label, then the empty content's line in full (font, colour, one line down, "()"),
  // then the gap after the message.
  static const std::regex kEmptyLine(
      R"(\(You\) Tj\n/F\d+ 11 Tf\n0\.05 0\.05 0\.08 rg\n0 -14\.85\d* Td\n\(\) Tj\n0 -17\.00788 Td\n)");
  EXPECT_TRUE(std::regex_search(content, kEmptyLine)) << content;
}

// Every allocation the PDF library makes can fail: with the memory limit stepped up from
// nothing, each render either fails with the library's reason or gives a whole file.
TEST_F(MatterPdfTest, AFailureInsideThePdfLibraryGivesAnErrorNeverACutFile) {
  const std::vector<ConversationMessage> messages = {
      message("user", "Question?"),
      message("assistant", "Answer.", {{"d1", "MSA.pdf", "passage 3", "snippet"}})};
  const std::string logo = testing::encode_logo(20, 10, true);
  std::size_t failures = 0;
  std::optional<std::string> whole;
  for (std::size_t limit = 0; !whole && limit < (64u << 20); limit += 512) {
    auto pdf =
        render_matter_pdf("\u0414\u043e\u0433\u043e\u0432\u043e\u0440", messages, logo, limit);
    if (pdf) {
      whole = std::move(*pdf);
    } else {
      ++failures;
      ASSERT_EQ(pdf.error(), "not enough memory") << "limit " << limit;
    }
  }
  ASSERT_TRUE(whole);
  EXPECT_GT(failures, 10u);
  std::ofstream(file(), std::ios::binary) << *whole;
  const PdfText text = testing::read_pdf_text(file());
  EXPECT_NE(text.find("snippet"), nullptr);
  EXPECT_EQ(testing::list_pdf_images(file()).size(), 2u);
}

// Every word but the title's (one line, never wrapped) lies inside the text area: between the
// margins, 20 mm from each side, not just inside the page.
void expect_inside_the_margins(const PdfText& text) {
  const double left_margin = 20.0 * testing::kPtPerMm;
  const double right_margin = 612.0 - 20.0 * testing::kPtPerMm;
  for (const auto& w : text.words) {
    if (w.text == "Tallard") continue;
    EXPECT_LE(w.x_max, right_margin + 0.01) << w.text;
    EXPECT_GE(w.x_min, left_margin - 0.01) << w.text;
    EXPECT_GE(w.y_min, 0.0) << w.text;
    EXPECT_LE(w.y_max, text.pages.at(static_cast<std::size_t>(w.page)).height) << w.text;
  }
}

// Words longer than a line are cut into pieces that stay inside the text area (the right
// margin, not just the page edge) and read back, in order, as the whole word as it prints.
TEST_F(MatterPdfTest, EveryPieceOfALongWordStaysInsideTheMargins) {
  // A link of 623 characters with capitals, digits and escapes, wider a letter than half the
  // font size: cut at 90 bytes alone it would still pass the margin.
  std::string link = "https://records.example-court.gov/Cases/2024/CV-01873/Documents?Filter=";
  for (int i = 0; link.size() < 623; ++i) {
    link += "&Exhibit_" + std::to_string(i) + "=WMD-" + std::to_string(4096 + i) + "%20QZ";
  }
  link.resize(623);
  const std::string word120(120, 'm');
  std::string cyrillic, han;
  for (int i = 0; i < 70; ++i) cyrillic += "\u0416";  // 140 bytes
  for (int i = 0; i < 50; ++i) han += "\u4e2d";       // 150 bytes
  const std::string bold_name = std::string(130, 'W') + ".pdf";

  struct Expected {
    std::string first, word, last;  // the word between two short ones, as it prints
  };
  const std::vector<Expected> expected = {
      {"See", link, "here."},
      {"Also", word120, "then"},
      {"Word", std::string(70, '?'), "and"},  // outside the font's encoding: "?" each
      {"Han", std::string(50, '?'), "done."},
      {"-", bold_name, "-"},
      {"Excerpt", link, "ends."},
  };
  const PdfText text = render({
      message("user", "See " + link + " here. Also " + word120 + " then"),
      message("assistant", "Word " + cyrillic + " and Han " + han + " done.",
              {{"d1", bold_name, "passage 1", "Excerpt " + link + " ends."}}),
  });
  ASSERT_FALSE(text.words.empty());
  expect_inside_the_margins(text);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.first);
    // The words from `first` to `last`, the first of them after `from`.
    std::size_t at = 0;
    while (at < text.words.size() && text.words[at].text != e.first) ++at;
    if (e.first == "-") {  // the source line: "-", the name, "-", "passage", "1"
      while (at < text.words.size() && text.words[at].text != "-") ++at;
    }
    ASSERT_LT(at, text.words.size());
    std::string joined;
    std::size_t pieces = 0;
    for (++at; at < text.words.size() && text.words[at].text != e.last; ++at, ++pieces) {
      joined += text.words[at].text;
    }
    EXPECT_EQ(joined, e.word);
    EXPECT_GT(pieces, 1u);
  }
}

// Capitals, wide letters and a long token fill a line before its byte limit. Each line breaks
// before the word that would pass the right margin, so nothing runs off the page, where the
// letters past its edge would be lost, and every text reads back whole.
TEST_F(MatterPdfTest, LinesOfCapitalsAndWideWordsStayInsideTheMargins) {
  const std::string clause =
      "THE SERVICES ARE PROVIDED \u201CAS IS\u201D WITHOUT WARRANTY OF ANY KIND, INCLUDING ANY "
      "WARRANTY OF MERCHANTABILITY OR FITNESS FOR A PARTICULAR PURPOSE. IN NO EVENT SHALL "
      "EITHER PARTY BE LIABLE FOR ANY INDIRECT, INCIDENTAL OR CONSEQUENTIAL DAMAGES ARISING "
      "OUT OF THIS AGREEMENT, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGES.";
  // A SHA-512 digest in base64 and a rule of 'W': 88 bytes each, under the 90-byte limit,
  // 559 pt and 914 pt wide at 11 pt.
  const std::string digest =
      "7a/h8uNUE4VveuO7YF4E5NYF+Llwh/z8C6SkgmggwEpHa54qeSHIelJamlxWF7J5Zqu0bcTQULIuYUyw2jN4yA==";
  const std::string rule(88, 'W');
  const std::string answer = "The digest " + digest + " and the rule " + rule + " end here.";
  // The source line in bold capitals: 547 pt at 9 pt.
  const std::string name =
      "MASTER SERVICES AGREEMENT BETWEEN TALLARD HOLDINGS AND MERIDIAN WORLDWIDE LOGISTICS.pdf";
  const PdfText text = render({
      message("user", clause),
      message("assistant", answer, {{"d1", name, "passage 12", clause}}),
  });
  expect_inside_the_margins(text);

  // From the first speaker on, the words in order give each text as it prints, less blanks.
  const auto squeezed = [](std::string_view printed) {
    const std::string sanitized = sanitize_pdf_text(printed);
    std::string out;
    for (const std::string_view word : split_words(sanitized)) out += word;
    return out;
  };
  const std::string expected = "You" + squeezed(clause) + "Quorvane" + squeezed(answer) +
                               "SOURCES" + squeezed("\u2014 " + name + " \u00b7 passage 12") +
                               squeezed(clause);
  std::string read;
  bool started = false;
  for (const auto& w : text.words) {
    started = started || w.text == "You";
    if (started) read += w.text;
  }
  EXPECT_EQ(read, expected);
}

// A matter name past the format's 65,535 bytes a string still exports: the document's title is
// cut at a character boundary that fits, counted in the bytes of its encoding (UTF-16 with its
// byte order mark when PDFDocEncoding cannot hold it), and the page's title line is the whole
// name.
TEST_F(MatterPdfTest, ANameTooLongForAPdfStringGivesACutTitle) {
  const auto times = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string matter, title;
  };
  const std::vector<Case> cases = {
      {"one byte a letter", std::string(70'000, 'x'), std::string(65'535, 'x')},
      // Fits PDFDocEncoding up to the cut; what follows it does not matter.
      {"the cut decides the encoding", std::string(65'535, 'x') + "\u4e2d",
       std::string(65'535, 'x')},
      // Two bytes a letter after the two of the byte order mark: 32,766 letters.
      {"Cyrillic in UTF-16", times("\u0416", 40'000), times("\u0416", 32'766)},
      // A pair of surrogates is never split: 2 + 2 + 16,382 × 4 = 65,532 bytes.
      {"emoji pairs stay whole", "a" + times("\U0001F600", 20'000),
       "a" + times("\U0001F600", 16'382)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pdf = render_matter_pdf(c.matter, {}, std::nullopt);
    ASSERT_TRUE(pdf) << pdf.error();
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << *pdf;
    const std::string info = testing::run_output("pdfinfo '" + file().string() + "'");
    const std::string prefix = "\nTitle:           ";
    const std::size_t at = ("\n" + info).find(prefix);
    ASSERT_NE(at, std::string::npos) << info.substr(0, 200);
    const std::string title =
        ("\n" + info)
            .substr(at + prefix.size(), ("\n" + info).find('\n', at + 1) - at - prefix.size());
    EXPECT_EQ(title.size(), c.title.size());
    EXPECT_TRUE(title == c.title);
  }
  // The page's title line holds the whole name (in strings the format allows, one after the
  // other), running past the page edge as a title that is never wrapped does.
  render({}, std::nullopt, std::string(70'000, 'x'));
  const std::string content = testing::page_contents(file_content(file())).at(0);
  EXPECT_EQ(std::count(content.begin(), content.end(), 'x'), 70'000);
  EXPECT_NE(content.find(std::string(65'535, 'x') + ") Tj\n(" + std::string(4'465, 'x') + ") Tj"),
            std::string::npos);
}

TEST(PdfDocumentTest, TextIsConvertedToCodePage1252) {
  struct Case {
    std::string utf8, ansi;
  };
  for (const Case& c : std::vector<Case>{
           {"plain ASCII ~", "plain ASCII ~"},
           {"caf\u00e9 \u00ff \u00a0", "caf\xe9 \xff \xa0"},
           {"\u20ac \u2026 \u0152 \u2122 \u0178", "\x80 \x85 \x8c \x99 \x9f"},
           {"\u4e2d\U0001F600 \u0100", "?? ?"},
           {std::string("tab\tnul\0end\x7f", 12), "tab?nul?end?"},
           {"bad \xc3 \xff", "bad ? ?"},
       }) {
    EXPECT_EQ(to_win_ansi(c.utf8), c.ansi) << c.utf8;
  }
}

TEST(PdfDocumentTest, DecodingKeepsAlphaOnlyWhenSomePixelIsTransparent) {
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string png = testing::encode_logo(200, 100, true);
  const auto with_alpha = decode_image(bytes(png));
  ASSERT_TRUE(with_alpha);
  EXPECT_EQ(with_alpha->width, 200);
  EXPECT_EQ(with_alpha->height, 100);
  EXPECT_EQ(with_alpha->rgb.size(), 200u * 100u * 3u);
  EXPECT_EQ(with_alpha->alpha.size(), 200u * 100u);

  const std::string jpeg = testing::encode_logo(64, 32, false);
  const auto opaque = decode_image(bytes(jpeg));
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->alpha.empty());

  // 16 bits a channel come out as 8: white stays white.
  const std::string deep = fixture("white_16bit.png");
  const auto white = decode_image(bytes(deep));
  ASSERT_TRUE(white);
  for (std::uint8_t v : white->rgb) ASSERT_EQ(v, 0xFF);

  EXPECT_FALSE(decode_image(bytes("GIF89a")));
  EXPECT_FALSE(decode_image({}));
}

}  // namespace
}  // namespace quorvane

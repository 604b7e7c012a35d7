#include "export/pdf_layout.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/utf8.h"
#include "common/whitespace.h"
#include "export/pdf_document.h"
#include "export/standard_font_widths.h"

namespace quorvane {

const char* pdf_font_name(PdfFont font) {
  switch (font) {
    case PdfFont::kHelvetica:
      return "Helvetica";
    case PdfFont::kHelveticaBold:
      return "Helvetica-Bold";
    case PdfFont::kHelveticaOblique:
      return "Helvetica-Oblique";
  }
  return "Helvetica";
}

float pdf_line_height_mm(float size_pt) {
  // Written out step by step so every product is rounded to single precision in this order.
  const float points = 1.35f * size_pt;
  const float scaled = points * 25.4f;
  return scaled / 72.0f;
}

std::size_t pdf_wrap_limit(float size_pt) {
  const float half = 0.5f * size_pt;
  const float limit = std::floor(kLineWidthPt / half);
  if (!(limit >= 10.0f)) return 10;  // also a NaN or a zero size
  return static_cast<std::size_t>(limit);
}

void finish_pdf_page(PdfPageWriter& writer) {
  writer.current_ops.emplace_back(EndTextOp{});
  writer.pages.push_back(std::move(writer.current_ops));
  writer.current_ops.clear();
}

void add_pdf_gap(PdfPageWriter& writer, float gap_mm) {
  writer.cursor_y_mm -= gap_mm;
  if (writer.cursor_placed) {
    writer.current_ops.emplace_back(SetTextPositionOp{0.0f, -(gap_mm * kMmToPt)});
  }
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The text as show text receives it: "…" spelt out, then typographic punctuation as ASCII.
std::string shown_form(std::string_view text) {
  std::string shown(text);
  replace_all(shown, "\u2026", "...");
  return sanitize_pdf_text(shown);
}

// How wide `text` prints in `font`, in thousandths of the font size: after the text's
// replacements, in the font's encoding.
long printed_units(std::string_view text, PdfFont font) {
  // Printable ASCII, most words, is shown and encoded as it is: measured without the copies.
  const bool printable_ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (printable_ascii) return standard_text_units(text, font);
  return standard_text_units(to_win_ansi(shown_form(text)), font);
}

bool fits_line_width(long units, float size_pt) {
  return standard_units_to_pt(units, size_pt) <= kLineWidthPt;
}

}  // namespace

void write_pdf_line(PdfPageWriter& writer, std::string_view text, PdfFont font, float size_pt,
                    PdfColor color) {
  const float height = pdf_line_height_mm(size_pt);
  if (writer.cursor_y_mm - height < kBottomLimitMm) {
    finish_pdf_page(writer);
    writer.current_ops.emplace_back(BeginTextOp{});
    writer.cursor_y_mm = kPageTopMm;
    writer.cursor_placed = false;
  }
  writer.current_ops.emplace_back(SetFontOp{font, size_pt});
  writer.current_ops.emplace_back(SetFillColorOp{color});
  if (writer.cursor_placed) {
    writer.current_ops.emplace_back(SetTextPositionOp{0.0f, -(kMmToPt * height)});
  } else {
    writer.current_ops.emplace_back(
        SetTextPositionOp{kLeftMarginMm * kMmToPt, writer.cursor_y_mm * kMmToPt});
    writer.cursor_placed = true;
  }
  writer.current_ops.emplace_back(ShowTextOp{shown_form(text)});
  writer.cursor_y_mm -= height;
}

std::vector<std::string_view> cut_long_word(std::string_view word, PdfFont font, float size_pt) {
  const std::size_t limit = pdf_wrap_limit(size_pt);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  long units = 0;
  for (std::size_t pos = 0; pos < word.size();) {
    const Utf8Char c = decode_utf8_at(word, pos);
    const long char_units = printed_units(word.substr(pos, c.length), font);
    const bool full =
        pos + c.length - start > limit || !fits_line_width(units + char_units, size_pt);
    if (full && pos > start) {
      pieces.push_back(word.substr(start, pos - start));
      start = pos;
      units = 0;
    }
    units += char_units;
    pos += c.length;
  }
  if (start < word.size()) pieces.push_back(word.substr(start));
  return pieces;
}

void wrap_pdf_text(PdfPageWriter& writer, std::string_view text, PdfFont font, float size_pt,
                   PdfColor color) {
  const std::size_t limit = pdf_wrap_limit(size_pt);
  const long blank_units = standard_font_width(font, ' ');
  std::vector<std::string> lines;
  std::string line;
  long line_units = 0;  // how wide `line` prints
  for (const std::string_view word : split_words(text)) {
    const long word_units = printed_units(word, font);
    if (word.size() > limit || !fits_line_width(word_units, size_pt)) {
      // Alone on its lines, as it would stand unsplit; the lines around it are unchanged.
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      line_units = 0;
      for (std::string_view piece : cut_long_word(word, font, size_pt)) lines.emplace_back(piece);
      continue;
    }
    // The byte limit alone lets a line of capitals or wide letters run past the right margin
    // and off the page, so the line's printed width also has to fit.
    if (line.empty()) {
      line = word;
      line_units = word_units;
    } else if (line.size() + 1 + word.size() <= limit &&
               fits_line_width(line_units + blank_units + word_units, size_pt)) {
      line += ' ';
      line += word;
      line_units += blank_units + word_units;
    } else {
      lines.push_back(std::move(line));
      line = word;
      line_units = word_units;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  if (lines.empty()) lines.emplace_back();
  for (const auto& each : lines) write_pdf_line(writer, each, font, size_pt, color);
}

std::string sanitize_pdf_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8_at(text, pos);
    switch (c.code_point) {
      case U'\u2013':
      case U'\u2014':
      case U'\u2022':
      case U'\u00B7':
        out += '-';
        break;
      case U'\u2018':
      case U'\u2019':
        out += '\'';
        break;
      case U'\u201C':
      case U'\u201D':
        out += '"';
        break;
      default:
        // The original bytes, so an invalid sequence reaches the writer as it came.
        out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

std::string format_pdf_date(const std::tm& local_time) {
  static constexpr std::array<const char*, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  const int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
  const int hour24 = ((local_time.tm_hour % 24) + 24) % 24;
  const int hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
  char minute[3] = {static_cast<char>('0' + (local_time.tm_min / 10) % 10),
                    static_cast<char>('0' + local_time.tm_min % 10), '\0'};
  return std::string(kMonths[static_cast<std::size_t>(month)]) + " " +
         std::to_string(local_time.tm_mday) + ", " + std::to_string(local_time.tm_year + 1900) +
         " at " + std::to_string(hour12) + ":" + minute + (hour24 < 12 ? " AM" : " PM");
}

}  // namespace quorvane

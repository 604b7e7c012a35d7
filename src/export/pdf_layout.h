// The page layout of an exported conversation: where every line goes, in which font, size and
// colour, and where pages break. The layout is recorded as lists of page operations (one list
// per page) that the PDF writer (pdf_document.h) replays; nothing here touches the writer, so
// the arithmetic can be checked operation by operation.
//
// Units: layout values are millimetres measured from the page's bottom-left corner; values in
// operations are points (1 mm = 2.834646 pt). All arithmetic is 32-bit floating point, so the
// positions come out the same on every machine.
//
// Pure and thread-safe: no function here reads a file, a setting or shared state.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane {

inline constexpr float kMmToPt = 2.834646f;
// US Letter: 215.9 × 279.4 mm, 612 × 792 pt.
inline constexpr float kLetterWidthPt = 612.0f;
inline constexpr float kLetterHeightPt = 792.0f;
inline constexpr float kLeftMarginMm = 20.0f;
// The page width less 20 mm on each side.
inline constexpr float kLineWidthPt = 498.61417f;
// Where the first line of a page without logo stands (20 mm below the top edge).
inline constexpr float kPageTopMm = 259.4f;
// No line's tracked height may go below this.
inline constexpr float kBottomLimitMm = 20.0f;

// The three standard Type 1 fonts the export uses (never embedded).
enum class PdfFont { kHelvetica, kHelveticaBold, kHelveticaOblique };

// The font's standard name, e.g. "Helvetica-Bold".
const char* pdf_font_name(PdfFont font);

// An RGB fill colour, components from 0 to 1.
struct PdfColor {
  float red = 0;
  float green = 0;
  float blue = 0;
  bool operator==(const PdfColor&) const = default;
};

inline constexpr PdfColor kInkColor{0.05f, 0.05f, 0.08f};
inline constexpr PdfColor kGreyColor{0.45f, 0.45f, 0.45f};
inline constexpr PdfColor kAccentColor{0.53f, 0.43f, 0.13f};

// --- Page operations, each the source of one PDF content operator. -------------------------
struct BeginTextOp {  // BT
  bool operator==(const BeginTextOp&) const = default;
};
struct EndTextOp {  // ET
  bool operator==(const EndTextOp&) const = default;
};
struct SetFontOp {  // Tf
  PdfFont font;
  float size_pt;
  bool operator==(const SetFontOp&) const = default;
};
struct SetFillColorOp {  // rg
  PdfColor color;
  bool operator==(const SetFillColorOp&) const = default;
};
// Td: relative to the start of the current line; right after BT, relative to the page origin.
struct SetTextPositionOp {
  float x_pt;
  float y_pt;
  bool operator==(const SetTextPositionOp&) const = default;
};
// Tj: UTF-8 text, already sanitised; the writer converts it to the font's encoding.
struct ShowTextOp {
  std::string text;
  bool operator==(const ShowTextOp&) const = default;
};
// An image of the document drawn with its lower-left corner at (x, y) at `dpi` dots per inch:
// it covers pixel_width × 72 / dpi by pixel_height × 72 / dpi points.
struct PlaceImageOp {
  std::size_t image;  // index of the image in the document (pdf_document.h)
  int pixel_width;
  int pixel_height;
  float x_pt;
  float y_pt;
  float dpi;
  bool operator==(const PlaceImageOp&) const = default;
};

using PdfPageOp = std::variant<BeginTextOp, EndTextOp, SetFontOp, SetFillColorOp, SetTextPositionOp,
                               ShowTextOp, PlaceImageOp>;
using PdfOpList = std::vector<PdfPageOp>;

// The layout state while pages are filled.
struct PdfPageWriter {
  std::vector<PdfOpList> pages;  // finished pages, in order
  PdfOpList current_ops;         // the page being filled
  float cursor_y_mm = kPageTopMm;
  // True once a text position has been set inside the current page's text object; from then
  // on lines move relative to the previous line.
  bool cursor_placed = false;
};

// The height of a line of `size_pt`, in mm: 1.35 × size points.
float pdf_line_height_mm(float size_pt);

// How many UTF-8 bytes a wrapped line of `size_pt` may hold: the line width over half the
// font size, at least 10 (90 at 11 pt, 110 at 9 pt).
std::size_t pdf_wrap_limit(float size_pt);

// Writes one line: breaks the page first when the line would go below the bottom limit, sets
// font and colour, moves to the line's position and shows the text ("…" becomes "...", then
// sanitize_pdf_text).
void write_pdf_line(PdfPageWriter& writer, std::string_view text, PdfFont font, float size_pt,
                    PdfColor color);

// Cuts `text` into words at white space and fills lines greedily (no word gives one empty
// line), writing each with write_pdf_line. A word joins the line when the joined line holds at
// most pdf_wrap_limit bytes and prints no wider than the line width in `font` (glyph widths of
// the standard font, after the replacements write_pdf_line makes); otherwise it starts the
// next line. A word longer than the limit or wider than the line stands alone on the lines
// cut_long_word gives it.
void wrap_pdf_text(PdfPageWriter& writer, std::string_view text, PdfFont font, float size_pt,
                   PdfColor color);

// A word too long for one line, cut into pieces in order, each at character boundaries, with
// nothing added (no hyphen): each piece is as long as fits both pdf_wrap_limit(size_pt) bytes
// and the line width as the piece prints in `font` (glyph widths of the standard font, after
// the replacements write_pdf_line makes). A piece holds at least one character. Joined, the
// pieces give `word` back byte for byte.
std::vector<std::string_view> cut_long_word(std::string_view word, PdfFont font, float size_pt);

// Lowers the tracked height by `gap_mm`, moving the text position with it once placed. Never
// breaks the page: the next line does when needed.
void add_pdf_gap(PdfPageWriter& writer, float gap_mm);

// Closes the current page (end text) and starts an empty one.
void finish_pdf_page(PdfPageWriter& writer);

// Typographic punctuation as ASCII: en and em dash, bullet and middle dot become "-", single
// curly quotes "'", double curly quotes '"'. Everything else passes unchanged.
std::string sanitize_pdf_text(std::string_view text);

// "January 9, 2026 at 4:05 PM": English month names whatever the process locale, day and
// 12-hour clock without leading zero.
std::string format_pdf_date(const std::tm& local_time);

}  // namespace quorvane

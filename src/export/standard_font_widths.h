// Glyph widths of the standard Type 1 fonts the export uses, for the bytes of the WinAnsi
// encoding the writer shows text in (pdf_document.h), so the layout can tell how wide a piece
// of text prints without asking the PDF library. Pure and thread-safe.
#pragma once

#include <string_view>

#include "export/pdf_layout.h"

namespace quorvane {

// The advance width of `byte` (a WinAnsi byte) in `font`, in thousandths of the font size.
// Bytes below 0x20 have no glyph in the fonts and count as 0.
int standard_font_width(PdfFont font, unsigned char byte);

// The width of `win_ansi` (WinAnsi bytes) in `font`, in thousandths of the font size: exact,
// so widths add up without rounding.
long standard_text_units(std::string_view win_ansi, PdfFont font);

// A width in thousandths of the font size as points at `size_pt`.
float standard_units_to_pt(long units, float size_pt);

}  // namespace quorvane

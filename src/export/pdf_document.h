// The PDF writer behind the export: one libharu document, the images added to it, and the
// pages built from the layout's operation lists (pdf_layout.h).
//
// Text reaches the standard fonts in their WinAnsi encoding (Windows code page 1252); a
// character that encoding cannot show is written as "?". Images are decoded with stb_image
// (the decoder that accepts an uploaded logo) and handed over as 8-bit pixels, with an alpha
// channel as a soft mask, so libharu's own image loaders are never used.
//
// A PdfDocument is used by one thread at a time (it may move between threads between calls);
// separate documents are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "export/pdf_layout.h"

namespace quorvane {

// `utf8` in Windows code page 1252: ASCII and U+00A0..U+00FF as themselves, the typographic
// characters of 0x80..0x9F at their places, every other character (control characters and
// invalid bytes included) as "?". Pure.
std::string to_win_ansi(std::string_view utf8);

// An image decoded to 8-bit pixels, row by row from the top.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;    // width × height × 3
  std::vector<std::uint8_t> alpha;  // width × height, or empty when every pixel is opaque
};

// The image's pixels, or nullopt when stb_image cannot decode all of it or it has no pixels.
std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes);

// The most memory the PDF library may hold for one document at a time, the saved file's bytes
// included: far above any conversation's needs (a few hundred kilobytes a page), a bound on
// what a runaway input can take.
inline constexpr std::size_t kPdfMemoryLimit = std::size_t{1} << 30;

// One libharu document. Every call into the library is checked, through its error handler
// and its return values; the first error ends the document's use: each later call answers the
// same error. Error texts are short reasons: "not enough memory" (the library could not
// allocate, or the document would pass its memory limit), "a text is too long for a PDF"
// (a string over the format's 65,535 bytes), otherwise "PDF library error 0x<code>" with the
// library's error code and detail number.
class PdfDocument {
 public:
  // A new empty document titled `title`: in PDFDocEncoding when it can hold every character,
  // otherwise in UTF-16BE with its byte order mark, so any script is kept. Control characters
  // become "?". A title whose encoding would pass the format's 65,535 bytes a string is cut at
  // the last character boundary that fits, the byte order mark counted. The library's
  // allocations for it may total `memory_limit` bytes at a time.
  static Result<PdfDocument> create(std::string_view title,
                                    std::size_t memory_limit = kPdfMemoryLimit);
  PdfDocument(PdfDocument&&) noexcept;
  // No assignment: the old document must be freed before its budget, which member-wise
  // assignment would not do.
  PdfDocument& operator=(PdfDocument&&) = delete;
  ~PdfDocument();

  // Adds the image to the document: its index for PlaceImageOp.
  Result<std::size_t> add_image(const DecodedImage& image);

  // One US Letter page per operation list, in order, appended to the document; media, trim and
  // crop boxes are the whole page. An empty ShowTextOp writes an empty show-text operation; one
  // longer than a PDF string may be is written as several in a row, on the same line.
  Result<void> build_letter_pages(const std::vector<PdfOpList>& pages);

  // The whole file.
  Result<std::string> save();

 private:
  struct State;
  PdfDocument();
  Result<void> check(bool call_ok) const;

  // The error record and the memory budget the library's callbacks reach; on the heap so its
  // address survives a move. Declared before doc_, so it outlives the document's last free.
  std::unique_ptr<State> state_;
  // libharu's handles, kept opaque here so its headers stay out of the callers' builds.
  struct Deleter {
    void operator()(void* doc) const;
  };
  std::unique_ptr<void, Deleter> doc_;  // HPDF_Doc
  std::vector<void*> images_;           // HPDF_Image handles, owned by the document
};

}  // namespace quorvane

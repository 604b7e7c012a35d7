// The PDF writer behind the export: one libharu document, the images added to it, and the
// pages built from the layout's operation lists (pdf_layout.h).
//
// Text reaches the standard fonts in their WinAnsi encoding (Windows code page 1252); a
// character that encoding cannot show is written as "?". Images are decoded with stb_image
// (the decoder that accepts an uploaded logo) and handed over as 8-bit pixels, with an alpha
// channel as a soft mask, so libharu's own image loaders are never used.
//
// A PdfDocument is used by one thread at a time; separate documents are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

class PdfDocument {
 public:
  // A new empty document whose title is `title`. Allocation failures throw std::bad_alloc.
  explicit PdfDocument(std::string_view title);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Adds the image to the document: its index for PlaceImageOp.
  std::size_t add_image(const DecodedImage& image);

  // One US Letter page per operation list, in order, appended to the document; media, trim and
  // crop boxes are the whole page.
  void build_letter_pages(const std::vector<PdfOpList>& pages);

  // The whole file. libharu's warnings are ignored; only running out of memory throws.
  std::string save();

 private:
  // libharu's handles, kept opaque here so its headers stay out of the callers' builds.
  struct Deleter {
    void operator()(void* doc) const;
  };
  std::unique_ptr<void, Deleter> doc_;  // HPDF_Doc
  std::vector<void*> images_;           // HPDF_Image handles, owned by the document
};

}  // namespace quorvane

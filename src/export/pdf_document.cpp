#include "export/pdf_document.h"

#include <hpdf.h>
#include <stb_image.h>

#include <array>
#include <climits>
#include <initializer_list>
#include <new>
#include <utility>

#include "common/utf8.h"

namespace quorvane {

namespace {

// Windows code page 1252 at 0x80..0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr std::array<char32_t, 32> kCp1252High = {
    U'\u20AC', 0,         U'\u201A', U'\u0192', U'\u201E', U'\u2026', U'\u2020', U'\u2021',
    U'\u02C6', U'\u2030', U'\u0160', U'\u2039', U'\u0152', 0,         U'\u017D', 0,
    0,         U'\u2018', U'\u2019', U'\u201C', U'\u201D', U'\u2022', U'\u2013', U'\u2014',
    U'\u02DC', U'\u2122', U'\u0161', U'\u203A', U'\u0153', 0,         U'\u017E', U'\u0178'};

// PDFDocEncoding, the encoding of byte strings in the document information, at 0x80..0x9F.
constexpr std::array<char32_t, 32> kPdfDocHigh = {
    U'\u2022', U'\u2020', U'\u2021', U'\u2026', U'\u2014', U'\u2013', U'\u0192', U'\u2044',
    U'\u2039', U'\u203A', U'\u2212', U'\u2030', U'\u201E', U'\u201C', U'\u201D', U'\u2018',
    U'\u2019', U'\u201A', U'\u2122', U'\uFB01', U'\uFB02', U'\u0141', U'\u0152', U'\u0160',
    U'\u0178', U'\u017D', U'\u0131', U'\u0142', U'\u0153', U'\u0161', U'\u017E', 0};

// The byte of `c` in a code page that is ASCII below 0x80 and Latin-1 from 0xA0 (each
// exception listed in `latin1_gaps`), with `high` at 0x80..0x9F; '?' when it has none.
// Control characters become '?' too: the fonts have no glyph for them, and a NUL would end
// the text.
char single_byte(char32_t c, const std::array<char32_t, 32>& high,
                 std::initializer_list<char32_t> latin1_gaps) {
  if (c >= 0x20 && c < 0x7F) return static_cast<char>(c);
  if (c >= 0xA0 && c <= 0xFF) {
    for (char32_t gap : latin1_gaps) {
      if (gap == c) return '?';
    }
    return static_cast<char>(c);
  }
  for (std::size_t i = 0; i < high.size(); ++i) {
    if (high[i] == c && c != 0) return static_cast<char>(0x80 + i);
  }
  return '?';
}

template <class ByteOf>
std::string encode_single_byte(std::string_view utf8, ByteOf byte_of) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char c = decode_utf8_at(utf8, pos);
    out += byte_of(c.code_point);
    pos += c.length;
  }
  return out;
}

// PDFDocEncoding: the euro sign takes 0xA0, and 0xAD is undefined.
std::string to_pdf_doc_encoding(std::string_view utf8) {
  return encode_single_byte(utf8, [](char32_t c) {
    if (c == U'\u20AC') return static_cast<char>(0xA0);
    return single_byte(c, kPdfDocHigh, {0xA0, 0xAD});
  });
}

HPDF_Doc as_doc(void* handle) {
  return static_cast<HPDF_Doc>(handle);
}

// libharu reports errors through this callback; without one it keeps them silently too, but a
// handler makes that a choice: every failure here is an ignorable warning, except running out
// of memory, which the calls' null results show.
void ignore_error(HPDF_STATUS, HPDF_STATUS, void*) {}

HPDF_Font font_of(HPDF_Doc doc, PdfFont font) {
  HPDF_Font found = HPDF_GetFont(doc, pdf_font_name(font), "WinAnsiEncoding");
  if (found == nullptr) throw std::bad_alloc();
  return found;
}

// Sets a page box to the whole page; viewers would assume the same, but the file says it.
void set_whole_page_box(HPDF_Page page, const char* key) {
  const HPDF_Box box{0, 0, kLetterWidthPt, kLetterHeightPt};
  HPDF_Array array = HPDF_Box_Array_New(page->mmgr, box);
  if (array == nullptr || HPDF_Dict_Add(page, key, array) != HPDF_OK) throw std::bad_alloc();
}

// Replays one page's operations onto a libharu page.
struct OpPlayer {
  HPDF_Doc doc;
  HPDF_Page page;
  const std::vector<void*>& images;

  void operator()(const BeginTextOp&) const { HPDF_Page_BeginText(page); }
  void operator()(const EndTextOp&) const { HPDF_Page_EndText(page); }
  void operator()(const SetFontOp& op) const {
    HPDF_Page_SetFontAndSize(page, font_of(doc, op.font), op.size_pt);
  }
  void operator()(const SetFillColorOp& op) const {
    HPDF_Page_SetRGBFill(page, op.color.red, op.color.green, op.color.blue);
  }
  void operator()(const SetTextPositionOp& op) const {
    HPDF_Page_MoveTextPos(page, op.x_pt, op.y_pt);
  }
  void operator()(const ShowTextOp& op) const {
    const std::string encoded = to_win_ansi(op.text);
    HPDF_Page_ShowText(page, encoded.c_str());
  }
  void operator()(const PlaceImageOp& op) const {
    if (op.image >= images.size() || !(op.dpi > 0)) return;
    const float width = static_cast<float>(op.pixel_width) * 72.0f / op.dpi;
    const float height = static_cast<float>(op.pixel_height) * 72.0f / op.dpi;
    HPDF_Page_DrawImage(page, static_cast<HPDF_Image>(images[op.image]), op.x_pt, op.y_pt, width,
                        height);
  }
};

}  // namespace

std::string to_win_ansi(std::string_view utf8) {
  return encode_single_byte(utf8, [](char32_t c) { return single_byte(c, kCp1252High, {}); });
}

std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  // Always four channels out, whatever the file holds: the pixels split into RGB and alpha.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                            &channels, 4),
      stbi_image_free);
  if (pixels == nullptr || width <= 0 || height <= 0) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.rgb.resize(count * 3);
  image.alpha.resize(count);
  bool opaque = true;
  const stbi_uc* in = pixels.get();
  for (std::size_t i = 0; i < count; ++i) {
    image.rgb[i * 3] = in[i * 4];
    image.rgb[i * 3 + 1] = in[i * 4 + 1];
    image.rgb[i * 3 + 2] = in[i * 4 + 2];
    image.alpha[i] = in[i * 4 + 3];
    opaque = opaque && in[i * 4 + 3] == 0xFF;
  }
  if (opaque) image.alpha.clear();
  return image;
}

void PdfDocument::Deleter::operator()(void* doc) const {
  HPDF_Free(as_doc(doc));
}

PdfDocument::PdfDocument(std::string_view title) {
  HPDF_Doc doc = HPDF_New(ignore_error, nullptr);
  if (doc == nullptr) throw std::bad_alloc();
  doc_.reset(doc);
  HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
  // The information dictionary holds byte strings, read in PDFDocEncoding.
  const std::string encoded = to_pdf_doc_encoding(title);
  HPDF_SetInfoAttr(doc, HPDF_INFO_TITLE, encoded.c_str());
}

PdfDocument::~PdfDocument() = default;

std::size_t PdfDocument::add_image(const DecodedImage& image) {
  HPDF_Doc doc = as_doc(doc_.get());
  const auto width = static_cast<HPDF_UINT>(image.width);
  const auto height = static_cast<HPDF_UINT>(image.height);
  HPDF_Image rgb =
      HPDF_LoadRawImageFromMem(doc, image.rgb.data(), width, height, HPDF_CS_DEVICE_RGB, 8);
  if (rgb == nullptr) throw std::bad_alloc();
  if (!image.alpha.empty()) {
    HPDF_Image mask =
        HPDF_LoadRawImageFromMem(doc, image.alpha.data(), width, height, HPDF_CS_DEVICE_GRAY, 8);
    if (mask == nullptr || HPDF_Image_AddSMask(rgb, mask) != HPDF_OK) throw std::bad_alloc();
    // Soft masks came with PDF 1.4; libharu leaves the header at its default otherwise.
    if (doc->pdf_version < HPDF_VER_14) doc->pdf_version = HPDF_VER_14;
  }
  images_.push_back(rgb);
  return images_.size() - 1;
}

void PdfDocument::build_letter_pages(const std::vector<PdfOpList>& pages) {
  HPDF_Doc doc = as_doc(doc_.get());
  for (const PdfOpList& ops : pages) {
    HPDF_Page page = HPDF_AddPage(doc);
    if (page == nullptr) throw std::bad_alloc();
    HPDF_Page_SetWidth(page, kLetterWidthPt);
    HPDF_Page_SetHeight(page, kLetterHeightPt);
    set_whole_page_box(page, "TrimBox");
    set_whole_page_box(page, "CropBox");
    const OpPlayer player{doc, page, images_};
    for (const PdfPageOp& op : ops) std::visit(player, op);
  }
}

std::string PdfDocument::save() {
  HPDF_Doc doc = as_doc(doc_.get());
  HPDF_ResetError(doc);
  if (HPDF_SaveToStream(doc) != HPDF_OK) throw std::bad_alloc();
  std::string bytes(HPDF_GetStreamSize(doc), '\0');
  HPDF_ResetStream(doc);
  std::size_t done = 0;
  while (done < bytes.size()) {
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size() - done);
    const HPDF_STATUS status =
        HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(bytes.data() + done), &size);
    done += size;
    if (size == 0 || (status != HPDF_OK && status != HPDF_STREAM_EOF)) break;
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace quorvane

#include "export/pdf_document.h"

#include <hpdf.h>
#include <stb_image.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <optional>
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

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The title in PDFDocEncoding, the single-byte encoding of text strings, or nullopt when a
// character has no place in it. Control characters become "?". The euro sign takes 0xA0,
// and 0xAD is undefined.
std::optional<std::string> to_pdf_doc_encoding(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char c = decode_utf8_at(utf8, pos);
    pos += c.length;
    if (is_control(c.code_point)) {
      out += '?';
      continue;
    }
    const char byte = c.code_point == U'\u20AC'
                          ? static_cast<char>(0xA0)
                          : single_byte(c.code_point, kPdfDocHigh, {0xA0, 0xAD});
    if (byte == '?' && c.code_point != U'?') return std::nullopt;
    out += byte;
  }
  // A text string starting with these two bytes is read as UTF-16BE.
  if (out.starts_with("\xFE\xFF")) return std::nullopt;
  return out;
}

// The title as a UTF-16BE text string with its byte order mark; control characters become
// "?" as in the single-byte form.
std::string to_utf16_text_string(std::string_view utf8) {
  std::string out = "\xFE\xFF";
  auto unit = [&out](char32_t u) {
    out += static_cast<char>((u >> 8) & 0xFF);
    out += static_cast<char>(u & 0xFF);
  };
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char c = decode_utf8_at(utf8, pos);
    pos += c.length;
    const char32_t code = is_control(c.code_point) ? U'?' : c.code_point;
    if (code > 0xFFFF) {
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

// The longest start of `utf8`, cut at a character boundary, whose encoding takes at most
// `max_bytes` when each character takes `bytes_of(character)`.
template <class BytesOf>
std::string_view cut_to_encoded_size(std::string_view utf8, std::size_t max_bytes,
                                     BytesOf bytes_of) {
  std::size_t used = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char c = decode_utf8_at(utf8, pos);
    used += bytes_of(c.code_point);
    if (used > max_bytes) return utf8.substr(0, pos);
    pos += c.length;
  }
  return utf8;
}

// The document-information title: the start of `title` that the format's string limit holds,
// in PDFDocEncoding when that can hold every character of it, otherwise in UTF-16BE with its
// byte order mark (each character two bytes, or four past U+FFFF).
struct InfoTitle {
  std::string bytes;
  bool utf16 = false;
};

InfoTitle info_title(std::string_view title) {
  // One byte a character.
  const std::string_view single_byte_part =
      cut_to_encoded_size(title, HPDF_LIMIT_MAX_STRING_LEN, [](char32_t) { return 1; });
  if (std::optional<std::string> single_byte = to_pdf_doc_encoding(single_byte_part)) {
    return {std::move(*single_byte), false};
  }
  constexpr std::size_t kByteOrderMark = 2;
  const std::string_view utf16_part =
      cut_to_encoded_size(title, HPDF_LIMIT_MAX_STRING_LEN - kByteOrderMark,
                          [](char32_t c) { return c > 0xFFFF ? 4 : 2; });
  return {to_utf16_text_string(utf16_part), true};
}

HPDF_Doc as_doc(void* handle) {
  return static_cast<HPDF_Doc>(handle);
}

// What the library reported through its error handler: the first error, kept even when later
// calls overwrite the document's own error state.
struct ErrorRecord {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void HPDF_STDCALL record_error(HPDF_STATUS code, HPDF_STATUS detail, void* user_data) {
  auto* record = static_cast<ErrorRecord*>(user_data);
  if (record->code == HPDF_OK) *record = ErrorRecord{code, detail};
}

struct BlockHeader;

// The library's allocations for one document, against its limit. The budget also owns them:
// libharu leaks a few blocks on some of its allocation-failure paths, so whatever is still
// allocated once the document is freed is released here.
struct MemoryBudget {
  MemoryBudget() = default;
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget();

  std::size_t limit = 0;
  std::size_t used = 0;
  bool refused = false;           // an allocation was refused for the limit
  BlockHeader* blocks = nullptr;  // the blocks still allocated, newest first
};

// libharu's allocation callbacks carry no user data: the document whose call is running
// installs its budget on the calling thread for the duration of the call.
thread_local MemoryBudget* t_active_budget = nullptr;

class ActiveBudget {
 public:
  explicit ActiveBudget(MemoryBudget& budget) : previous_(t_active_budget) {
    t_active_budget = &budget;
  }
  ~ActiveBudget() { t_active_budget = previous_; }
  ActiveBudget(const ActiveBudget&) = delete;
  ActiveBudget& operator=(const ActiveBudget&) = delete;

 private:
  MemoryBudget* previous_;
};

// Every block starts with the budget it counts against, its size and its neighbours in the
// budget's list, so a free gives the bytes back to the right budget on any thread.
struct alignas(std::max_align_t) BlockHeader {
  MemoryBudget* budget;
  std::size_t size;
  BlockHeader* previous;
  BlockHeader* next;
};

void unlink_block(BlockHeader* header) {
  MemoryBudget* budget = header->budget;
  if (budget == nullptr) return;
  budget->used -= header->size;
  if (header->previous != nullptr) header->previous->next = header->next;
  if (header->next != nullptr) header->next->previous = header->previous;
  if (budget->blocks == header) budget->blocks = header->next;
}

MemoryBudget::~MemoryBudget() {
  while (blocks != nullptr) {
    BlockHeader* header = blocks;
    unlink_block(header);
    std::free(header);
  }
}

void* HPDF_STDCALL budget_alloc(HPDF_UINT size) {
  MemoryBudget* budget = t_active_budget;
  if (budget != nullptr && (budget->used > budget->limit || size > budget->limit - budget->used)) {
    budget->refused = true;
    return nullptr;
  }
  void* raw = std::malloc(sizeof(BlockHeader) + size);
  if (raw == nullptr) return nullptr;
  auto* header = new (raw) BlockHeader{budget, size, nullptr, nullptr};
  if (budget != nullptr) {
    budget->used += size;
    header->next = budget->blocks;
    if (budget->blocks != nullptr) budget->blocks->previous = header;
    budget->blocks = header;
  }
  return header + 1;
}

void HPDF_STDCALL budget_free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  unlink_block(header);
  std::free(header);
}

std::string describe_error(HPDF_STATUS code, HPDF_STATUS detail) {
  switch (code) {
    case HPDF_FAILD_TO_ALLOC_MEM:
      return "not enough memory";
    case HPDF_STRING_OUT_OF_RANGE:
    case HPDF_BINARY_LENGTH_ERR:
      return "a text is too long for a PDF";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "PDF library error 0x%04lX (detail %lu)",
                    static_cast<unsigned long>(code), static_cast<unsigned long>(detail));
      return text;
    }
  }
}

HPDF_Font font_of(HPDF_Doc doc, PdfFont font) {
  return HPDF_GetFont(doc, pdf_font_name(font), "WinAnsiEncoding");
}

// Sets a page box to the whole page; viewers would assume the same, but the file says it.
HPDF_STATUS set_whole_page_box(HPDF_Page page, const char* key) {
  const HPDF_Box box{0, 0, kLetterWidthPt, kLetterHeightPt};
  HPDF_Array array = HPDF_Box_Array_New(page->mmgr, box);
  if (array == nullptr) return HPDF_FAILD_TO_ALLOC_MEM;
  return HPDF_Dict_Add(page, key, array);
}

// Shows text in the current font. libharu writes nothing for an empty text; the line still
// gets its (empty) show-text operation, with the same checks libharu makes. A text longer than
// the format allows one string (an unwrapped title line can be) is shown as several strings
// in a row: each continues where the previous one ended, so the line looks the same.
HPDF_STATUS show_text(HPDF_Page page, const std::string& encoded) {
  if (!encoded.empty()) {
    for (std::size_t at = 0; at < encoded.size(); at += HPDF_LIMIT_MAX_STRING_LEN) {
      const std::string part = encoded.substr(at, HPDF_LIMIT_MAX_STRING_LEN);
      if (const HPDF_STATUS status = HPDF_Page_ShowText(page, part.c_str()); status != HPDF_OK) {
        return status;
      }
    }
    return HPDF_OK;
  }
  auto* attr = static_cast<HPDF_PageAttr>(page->attr);
  if (attr->gmode != HPDF_GMODE_TEXT_OBJECT) {
    return HPDF_RaiseError(page->error, HPDF_PAGE_INVALID_GMODE, 0);
  }
  if (attr->gstate->font == nullptr)
    return HPDF_RaiseError(page->error, HPDF_PAGE_FONT_NOT_FOUND, 0);
  return HPDF_Stream_WriteStr(attr->stream, "() Tj\012");
}

// Replays one page's operations onto a libharu page; each gives the library's status.
struct OpPlayer {
  HPDF_Doc doc;
  HPDF_Page page;
  const std::vector<void*>& images;

  HPDF_STATUS operator()(const BeginTextOp&) const { return HPDF_Page_BeginText(page); }
  HPDF_STATUS operator()(const EndTextOp&) const { return HPDF_Page_EndText(page); }
  HPDF_STATUS operator()(const SetFontOp& op) const {
    HPDF_Font font = font_of(doc, op.font);
    if (font == nullptr) return HPDF_PAGE_FONT_NOT_FOUND;
    return HPDF_Page_SetFontAndSize(page, font, op.size_pt);
  }
  HPDF_STATUS operator()(const SetFillColorOp& op) const {
    return HPDF_Page_SetRGBFill(page, op.color.red, op.color.green, op.color.blue);
  }
  HPDF_STATUS operator()(const SetTextPositionOp& op) const {
    return HPDF_Page_MoveTextPos(page, op.x_pt, op.y_pt);
  }
  HPDF_STATUS operator()(const ShowTextOp& op) const {
    return show_text(page, to_win_ansi(op.text));
  }
  HPDF_STATUS operator()(const PlaceImageOp& op) const {
    if (op.image >= images.size() || !(op.dpi > 0)) return HPDF_OK;
    const float width = static_cast<float>(op.pixel_width) * 72.0f / op.dpi;
    const float height = static_cast<float>(op.pixel_height) * 72.0f / op.dpi;
    return HPDF_Page_DrawImage(page, static_cast<HPDF_Image>(images[op.image]), op.x_pt, op.y_pt,
                               width, height);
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

struct PdfDocument::State {
  ErrorRecord errors;
  MemoryBudget budget;
};

void PdfDocument::Deleter::operator()(void* doc) const {
  HPDF_Free(as_doc(doc));
}

PdfDocument::PdfDocument() : state_(std::make_unique<State>()) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

Result<void> PdfDocument::check(bool call_ok) const {
  if (state_->budget.refused) return fail(describe_error(HPDF_FAILD_TO_ALLOC_MEM, 0));
  if (state_->errors.code != HPDF_OK) {
    return fail(describe_error(state_->errors.code, state_->errors.detail));
  }
  // Some failures only mark the document's error state without calling the handler.
  if (doc_ != nullptr) {
    HPDF_Doc doc = as_doc(doc_.get());
    if (HPDF_GetError(doc) != HPDF_OK) {
      return fail(describe_error(HPDF_GetError(doc), HPDF_GetErrorDetail(doc)));
    }
  }
  if (!call_ok) return fail("PDF library error");
  return {};
}

Result<PdfDocument> PdfDocument::create(std::string_view title, std::size_t memory_limit) {
  PdfDocument document;
  State& state = *document.state_;
  state.budget.limit = memory_limit;
  const ActiveBudget active(state.budget);
  HPDF_Doc doc = HPDF_NewEx(record_error, budget_alloc, budget_free, 0, &state.errors);
  if (doc == nullptr) {
    // The library builds its first objects before it has a document to report through.
    if (auto checked = document.check(true); !checked) return checked.err();
    return fail(describe_error(HPDF_FAILD_TO_ALLOC_MEM, 0));
  }
  document.doc_.reset(doc);
  if (auto checked = document.check(HPDF_SetCompressionMode(doc, HPDF_COMP_ALL) == HPDF_OK);
      !checked) {
    return checked.err();
  }
  InfoTitle info = info_title(title);
  HPDF_STATUS status = HPDF_SetInfoAttr(doc, HPDF_INFO_TITLE, info.utf16 ? "" : info.bytes.c_str());
  if (status == HPDF_OK && info.utf16) {
    // libharu makes byte strings from C strings, which end at the first zero byte that
    // UTF-16 is full of: the title goes in as a (hex) binary string in its place.
    HPDF_Binary binary = HPDF_Binary_New(doc->mmgr, reinterpret_cast<HPDF_BYTE*>(info.bytes.data()),
                                         static_cast<HPDF_UINT>(info.bytes.size()));
    status =
        binary == nullptr ? HPDF_FAILD_TO_ALLOC_MEM : HPDF_Dict_Add(doc->info, "Title", binary);
  }
  if (auto checked = document.check(status == HPDF_OK); !checked) return checked.err();
  return document;
}

Result<std::size_t> PdfDocument::add_image(const DecodedImage& image) {
  if (auto checked = check(true); !checked) return checked.err();
  const ActiveBudget active(state_->budget);
  HPDF_Doc doc = as_doc(doc_.get());
  const auto width = static_cast<HPDF_UINT>(image.width);
  const auto height = static_cast<HPDF_UINT>(image.height);
  HPDF_Image rgb =
      HPDF_LoadRawImageFromMem(doc, image.rgb.data(), width, height, HPDF_CS_DEVICE_RGB, 8);
  if (auto checked = check(rgb != nullptr); !checked) return checked.err();
  if (!image.alpha.empty()) {
    HPDF_Image mask =
        HPDF_LoadRawImageFromMem(doc, image.alpha.data(), width, height, HPDF_CS_DEVICE_GRAY, 8);
    if (auto checked = check(mask != nullptr); !checked) return checked.err();
    if (auto checked = check(HPDF_Image_AddSMask(rgb, mask) == HPDF_OK); !checked) {
      return checked.err();
    }
    // Soft masks came with PDF 1.4; libharu leaves the header at its default otherwise.
    if (doc->pdf_version < HPDF_VER_14) doc->pdf_version = HPDF_VER_14;
  }
  images_.push_back(rgb);
  return images_.size() - 1;
}

Result<void> PdfDocument::build_letter_pages(const std::vector<PdfOpList>& pages) {
  if (auto checked = check(true); !checked) return checked;
  const ActiveBudget active(state_->budget);
  HPDF_Doc doc = as_doc(doc_.get());
  for (const PdfOpList& ops : pages) {
    HPDF_Page page = HPDF_AddPage(doc);
    if (auto checked = check(page != nullptr); !checked) return checked;
    HPDF_STATUS status = HPDF_Page_SetWidth(page, kLetterWidthPt);
    if (status == HPDF_OK) status = HPDF_Page_SetHeight(page, kLetterHeightPt);
    if (status == HPDF_OK) status = set_whole_page_box(page, "TrimBox");
    if (status == HPDF_OK) status = set_whole_page_box(page, "CropBox");
    if (auto checked = check(status == HPDF_OK); !checked) return checked;
    const OpPlayer player{doc, page, images_};
    for (const PdfPageOp& op : ops) {
      if (auto checked = check(std::visit(player, op) == HPDF_OK); !checked) return checked;
    }
  }
  return {};
}

Result<std::string> PdfDocument::save() {
  if (auto checked = check(true); !checked) return checked.err();
  const ActiveBudget active(state_->budget);
  HPDF_Doc doc = as_doc(doc_.get());
  if (auto checked = check(HPDF_SaveToStream(doc) == HPDF_OK); !checked) return checked.err();
  const HPDF_UINT32 size = HPDF_GetStreamSize(doc);
  if (auto checked = check(size > 0); !checked) return checked.err();
  if (auto checked = check(HPDF_ResetStream(doc) == HPDF_OK); !checked) return checked.err();
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto chunk = static_cast<HPDF_UINT32>(bytes.size() - done);
    const HPDF_STATUS status =
        HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(bytes.data() + done), &chunk);
    done += chunk;
    if (auto checked = check(status == HPDF_OK && chunk > 0); !checked) return checked.err();
  }
  return bytes;
}

}  // namespace quorvane

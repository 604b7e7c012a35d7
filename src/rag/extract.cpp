#include "rag/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/files.h"
#include "common/memory_failure.h"
#include "common/utf8.h"
#include "common/whitespace.h"

namespace quorvane {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kDocxMainPart = "word/document.xml";
constexpr std::string_view kEntryNotFound = "specified file not found in archive";
constexpr std::string_view kPdfError = "PDF parse error: ";
constexpr std::string_view kFileChangedText = "the file was cut short while it was read";

Result<std::string> extract_plain_text(const std::string& path) {
  // The size is checked before the memory is taken, so a sparse or huge file costs nothing.
  auto bytes = read_regular_file(path, kMaxDocumentBytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

// --- DOCX ----------------------------------------------------------------------------------

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return fail(text != nullptr ? text : "the archive could not be read");
}

// The entry of the ZIP archive at `path` named exactly `name`, found by walking the headers,
// inflated up to `max_bytes`: an entry that says it is larger is refused before it is read,
// and one whose header understates its size is cut off at the limit.
Result<std::string> read_zip_entry(const std::string& path, std::string_view name,
                                   std::size_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return file.err();
  ArchivePtr reader(archive_read_new());
  if (!reader) return fail(std::string(kOutOfMemoryText));
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_fd(reader.get(), file->get(), 1 << 16) != ARCHIVE_OK) {
    return archive_error(reader.get());
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return fail(std::string(kEntryNotFound));
    if (status < ARCHIVE_WARN) return archive_error(reader.get());
    const char* entry_name = archive_entry_pathname(entry);
    if (entry_name == nullptr || std::string_view(entry_name) != name) {
      if (archive_read_data_skip(reader.get()) < ARCHIVE_WARN) return archive_error(reader.get());
      continue;
    }
    if (archive_entry_size_is_set(entry) != 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes) {
      return fail(std::string(kFileTooLargeText));
    }
    std::string data;
    char buffer[1 << 16];
    for (;;) {
      const la_ssize_t got = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (got < 0) return archive_error(reader.get());
      if (got == 0) break;
      if (static_cast<std::size_t>(got) > max_bytes - data.size()) {
        return fail(std::string(kFileTooLargeText));
      }
      data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

// The run text of one paragraph piece: the contents of its <w:t> elements, joined as they
// stand. Plain text search, so a malformed piece simply yields less text.
void collect_runs(std::string_view piece, std::string& buffer) {
  constexpr std::string_view kOpen = "<w:t";
  constexpr std::string_view kClose = "</w:t>";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = piece.find(kOpen, pos);
    if (open == std::string_view::npos) return;
    const std::size_t after = open + kOpen.size();
    // <w:tab/>, <w:tbl>, <w:tr>, <w:t/> and the like only start with "<w:t".
    const char next = after < piece.size() ? piece[after] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n') {
      pos = after;
      continue;
    }
    const std::size_t tag_end = piece.find('>', open);
    if (tag_end == std::string_view::npos) return;
    const std::size_t close = piece.find(kClose, tag_end + 1);
    if (close == std::string_view::npos) return;
    buffer.append(piece.substr(tag_end + 1, close - tag_end - 1));
    pos = close + kClose.size();
  }
}

Result<std::string> extract_docx(const std::string& path) {
  auto xml = read_zip_entry(path, kDocxMainPart, kMaxDocumentBytes);
  if (!xml) return xml;
  if (!is_valid_utf8(*xml)) return fail(std::string(kNotUtf8));
  return docx_text_from_xml(*xml);
}

// --- PDF -----------------------------------------------------------------------------------

// Poppler reports through one process-wide callback. It is installed once and keeps quiet;
// a call that wants the messages of its own thread points `pdf_messages` at a buffer, so the
// last message can explain a failure.
thread_local std::string* pdf_messages = nullptr;

void keep_pdf_message(const std::string& message, void* /*closure*/) {
  if (pdf_messages == nullptr) return;
  // poppler-cpp prefixes each message with its category; the caller adds its own prefix.
  constexpr std::string_view kCategory = "error: ";
  const std::string_view text(message);
  *pdf_messages = std::string(text.starts_with(kCategory) ? text.substr(kCategory.size()) : text);
}

void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(keep_pdf_message, nullptr); });
}

// Points the calling thread's poppler messages at `buffer` for the lifetime of the guard.
class PdfMessageCapture {
 public:
  explicit PdfMessageCapture(std::string& buffer) : previous_(pdf_messages) {
    pdf_messages = &buffer;
  }
  PdfMessageCapture(const PdfMessageCapture&) = delete;
  PdfMessageCapture& operator=(const PdfMessageCapture&) = delete;
  ~PdfMessageCapture() { pdf_messages = previous_; }

 private:
  std::string* previous_;
};

Error pdf_error(std::string_view message) {
  return fail(std::string(kPdfError) + std::string(message));
}

Result<std::string> extract_pdf(const std::string& path) {
  // The file is opened here, without blocking and regular files only, and poppler parses the
  // mapped bytes: given the path it would open it itself, and a FIFO would hold it for ever.
  // Mapped, not read: poppler touches only the parts it parses, so a court bundle of a gigabyte
  // takes the memory of its text, not of its images.
  const auto mapped = map_regular_file(path, kMaxPdfFileBytes);
  if (!mapped) return pdf_error(mapped.error());
  const std::string_view bytes = mapped->bytes();
  silence_poppler();
  std::string last_message;
  PdfMessageCapture capture(last_message);
  // Poppler keeps pointing into the mapping (not copied): it must outlive the document.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()), "", ""));
  if (!document) {
    return pdf_error(last_message.empty() ? "the file is not a readable PDF document"
                                          : last_message);
  }
  // A document that the empty password does not open must not be asked for its pages: poppler
  // aborts the process there.
  if (document->is_locked()) return pdf_error("the document is encrypted and needs a password");
  std::string text;
  const int pages = document->pages();
  for (int index = 0; index < pages; ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    // Content-stream order: as fast as the pdftotext program, and the same words in the same
    // order for the documents office suites write; only the sequence of words matters here.
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    if (utf8.size() + 1 > kMaxDocumentBytes - text.size()) {
      return pdf_error(kFileTooLargeText);
    }
    // Pages are separated so that the last word of one never runs into the first of the next.
    if (index > 0) text += '\n';
    text.append(utf8.begin(), utf8.end());
  }
  // Another program cut the file while it was parsed: what came from the missing part was
  // zeros, not the document.
  if (mapped->cut_short()) return pdf_error(kFileChangedText);
  return text;
}

}  // namespace

std::string docx_text_from_xml(std::string_view document_xml) {
  constexpr std::string_view kParagraphEnd = "</w:p>";
  std::string result;
  std::string buffer;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = document_xml.find(kParagraphEnd, start);
    const std::string_view piece = document_xml.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    buffer.clear();
    collect_runs(piece, buffer);
    const std::string_view trimmed = trim_white_space(buffer);
    if (!trimmed.empty()) {
      result.append(trimmed);
      result += '\n';
    }
    if (end == std::string_view::npos) break;
    start = end + kParagraphEnd.size();
  }
  // "&amp;" last, so an escaped ampersand never forms a new entity that is replaced again.
  replace_all(result, "&lt;", "<");
  replace_all(result, "&gt;", ">");
  replace_all(result, "&quot;", "\"");
  replace_all(result, "&apos;", "'");
  replace_all(result, "&amp;", "&");
  return result;
}

std::string document_extension(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // No full stop, or only a leading one (".profile"): no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(extension.data(), static_cast<gssize>(extension.size())), &g_free);
  return lowered ? std::string(lowered.get()) : std::string();
}

Result<std::string> extract_document_text(std::string_view path_view) {
  // The libraries and the text buffers report a memory failure by throwing; a document too
  // big for the memory left is an ordinary failure of this one file.
  auto extracted = unless_out_of_memory([&]() -> Result<std::string> {
    const std::string path(path_view);
    const std::string extension = document_extension(path);
    if (extension == "txt" || extension == "text" || extension == "md" || extension == "markdown") {
      return extract_plain_text(path);
    }
    if (extension == "pdf") return extract_pdf(path);
    if (extension == "docx") return extract_docx(path);
    return fail("Unsupported file type: ." + extension);
  });
  if (!extracted) return fail(std::string(kOutOfMemoryText));
  return std::move(*extracted);
}

}  // namespace quorvane

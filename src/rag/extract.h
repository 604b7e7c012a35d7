// Text extraction: a document file on disk to its plain text.
//
// This is the only place that knows file formats. The format is chosen by the extension of
// the path's last component alone (compared lower-cased); the content is never sniffed:
//   "txt", "text", "md", "markdown"  plain text: the whole file, which must be valid UTF-8,
//                                    returned byte for byte (no BOM removed, nothing trimmed);
//   "pdf"                            the text of every page in page order (poppler); a file
//                                    encrypted with the empty user password is opened with it;
//   "docx"                           the run text of "word/document.xml", one line per
//                                    non-blank paragraph, the five XML entities replaced.
// Each call opens and closes its own files; nothing is cached, nothing is written, and the
// PDF library's own console output is silenced.
//
// Nothing read from a document can take the process down or hold it up: every file is opened
// without blocking and only when it is a regular file (the PDF library is handed a mapping of
// the file, never the path), what is read is bounded by kMaxDocumentBytes before the memory is
// taken (a PDF file by kMaxPdfFileBytes, mapped rather than read), a PDF cut short by another
// program while it is parsed fails instead of raising SIGBUS, and a memory failure anywhere in
// the extraction comes back as an error text, never an exception.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/memory_failure.h"
#include "common/result.h"

namespace quorvane {

// The most that is read from one document: a plain-text file, a DOCX's inflated main part,
// and the text a PDF yields.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{256} << 20;

// The largest PDF file: 2 GiB less one byte, the most the PDF library's in-memory loader takes
// (its length is an int). The file is mapped, so only the parts the parser touches are loaded.
inline constexpr std::size_t kMaxPdfFileBytes = std::size_t{INT_MAX};

// A document (or the part of it that holds its text) larger than kMaxDocumentBytes.
inline constexpr std::string_view kFileTooLargeText = "file too large";

// The document's text (UTF-8, possibly empty), or one of these error texts:
//   "Unsupported file type: ." + the lower-cased extension (empty when there is none);
//   the file system's text when a plain-text or DOCX file cannot be opened or read
//     (e.g. "No such file or directory", "Is a directory", "not a regular file");
//   kFileTooLargeText for a plain-text file or DOCX main part over kMaxDocumentBytes;
//   kOutOfMemoryText when the memory for the text cannot be had;
//   "stream did not contain valid UTF-8" for a plain-text file or DOCX main part that is not
//     valid UTF-8;
//   the ZIP reader's text when a DOCX file is not a readable archive or its entry cannot be
//     read;
//   "specified file not found in archive" when a DOCX lacks "word/document.xml";
//   "PDF parse error: " + the extractor's message for any PDF failure (unreadable, not a
//     regular file, over kMaxPdfFileBytes as a file or kMaxDocumentBytes as text ("file too
//     large"), cut short while it was read ("the file was cut short while it was read"),
//     damaged, or needing a password other than the empty one).
// Never throws. Thread-safe: any thread, several calls at once; blocks while it reads.
Result<std::string> extract_document_text(std::string_view path);

// The plain-text scan of a DOCX main part (the XML text of "word/document.xml"): pieces cut at
// every "</w:p>", each piece's <w:t> contents concatenated as they stand, trimmed of Unicode
// white space and followed by one line feed when not empty; then "&lt;", "&gt;", "&quot;",
// "&apos;" and "&amp;" are replaced in that order over the whole result. Pure; never fails.
std::string docx_text_from_xml(std::string_view document_xml);

// The extension of a path's last component as the format choice sees it: the text after its
// last full stop, lower-cased; empty when there is none, when the only full stop is the first
// character (".profile"), or when the extension is not valid UTF-8. Pure.
std::string document_extension(std::string_view path);

}  // namespace quorvane

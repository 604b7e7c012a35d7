/*
 * Tests extract_document_text and its helpers: the lower-cased extension that picks a reader,
 * plain text returned byte for byte, DOCX text scanned from word/document.xml, and PDF text,
 * together with the errors for missing, non-regular, oversized and malformed files. Memory-heavy
 * cases run in a forked child through run_in_child, and each peak is compared with that of an idle
 * child. words_of normalises spacing so texts from different formats can be compared word by word.
 */
#include "rag/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../db/db_fixture.h"
#include "oversized_files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return std::string(QUORVANE_FIXTURES_DIR) + "/" + name;
}

// Splits only on ASCII space, newline, tab, carriage return and form feed, joining words with
// single spaces: " a\n\nb " gives "a b". Other white space stays inside words.
std::string words_of(std::string_view text) {
  std::string out;
  std::string word;
  for (const char ch : text) {
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r' || ch == '\f') {
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  return out;
}

class ExtractFiles : public ::testing::Test {
 protected:
  // A copy of a fixture under another name, to test the choice by extension.
  std::string copy_as(const std::string& fixture_name, const std::string& name) {
    // std::filesystem::copy_file throws if the target exists, so each name can be used once per
    // test.
    const fs::path target = dir_.path() / name;
    fs::copy_file(fixture(fixture_name), target);
    return target.string();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path target = dir_.path() / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(target, std::ios::binary) << bytes;
    return target.string();
  }
  testing::TempDir dir_;
};

TEST(DocumentExtension, LastComponentLowerCased) {
  struct Case {
    const char* path;
    const char* extension;
  };
  const std::vector<Case> cases = {
      {"/a/Report.PDF", "pdf"}, {"Notes.Txt", "txt"},          {"/x/Memo.DOCX", "docx"},
      {"/x/README", ""},        {"/home/u/.profile", ""},      {"brief.doc", "doc"},
      {"/x/name.", ""},         {"/x.d/archive.tar.GZ", "gz"}, {"/x.pdf/plain", ""},
      {"/x/RÉSUMÉ.ÉTÉ", "été"}, {"/x/\xFF.\xFE", ""},
  };
  // Only the final component's text after its last dot counts: dot-files, trailing dots and dotted
  // directories give "". Non-ASCII letters are lower-cased too, while bytes that are not valid
  // UTF-8 give "".
  for (const auto& c : cases) EXPECT_EQ(document_extension(c.path), c.extension) << c.path;
}

TEST_F(ExtractFiles, UnsupportedTypes) {
  // An empty extension is reported as a bare "."; the type is judged before opening, since a path
  // that does not exist still gets the unsupported-type error.
  EXPECT_EQ(extract_document_text(copy_as("lease.txt", "README")).error(),
            "Unsupported file type: .");
  EXPECT_EQ(extract_document_text(copy_as("lease.txt", "brief.DOC")).error(),
            "Unsupported file type: .doc");
  EXPECT_EQ(extract_document_text("/nowhere/x.").error(), "Unsupported file type: .");
}

TEST_F(ExtractFiles, PlainTextByteForByte) {
  // The byte order mark, CRLF and trailing blanks all survive: the plain text reader alters
  // nothing, whatever the case of txt, text, md or markdown.
  const std::string bytes = "\xEF\xBB\xBF  line one\r\nline two\t \n";
  for (const char* name : {"a.txt", "b.TEXT", "c.md", "d.Markdown"}) {
    auto text = extract_document_text(write(name, bytes));
    ASSERT_TRUE(text.ok()) << name << ": " << text.error();
    EXPECT_EQ(*text, bytes) << name;
  }
  auto empty = extract_document_text(write("empty.txt", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(ExtractFiles, FileErrors) {
  // Text files must be valid UTF-8. Missing files and directories give the same system message for
  // txt and docx.
  EXPECT_EQ(extract_document_text(fixture("latin1.txt")).error(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(extract_document_text((dir_.path() / "missing.txt").string()).error(),
            "No such file or directory");
  EXPECT_EQ(extract_document_text((dir_.path() / "missing.docx").string()).error(),
            "No such file or directory");
  fs::create_directory(dir_.path() / "folder.txt");
  EXPECT_EQ(extract_document_text((dir_.path() / "folder.txt").string()).error(), "Is a directory");
  fs::create_directory(dir_.path() / "folder.docx");
  EXPECT_EQ(extract_document_text((dir_.path() / "folder.docx").string()).error(),
            "Is a directory");
  // A FIFO is refused at once instead of blocking the caller, whatever the format; the PDF
  // library never sees the path.
  for (const char* name : {"pipe.md", "pipe.docx", "pipe.pdf"}) {
    ASSERT_EQ(::mkfifo((dir_.path() / name).c_str(), 0600), 0);
  }
  EXPECT_EQ(extract_document_text((dir_.path() / "pipe.md").string()).error(),
            "not a regular file");
  EXPECT_EQ(extract_document_text((dir_.path() / "pipe.docx").string()).error(),
            "not a regular file");
  // The PDF reader refuses the FIFO too, but its error carries the PDF prefix.
  EXPECT_EQ(extract_document_text((dir_.path() / "pipe.pdf").string()).error(),
            "PDF parse error: not a regular file");
}

// Documents too big to read fail as ordinary errors, within seconds, without taking the
// memory they claim: the size is checked before reading, and inflation stops at the limit
// even when the archive's headers understate the size.
TEST_F(ExtractFiles, OversizedDocumentsAreRefusedWithoutTheirMemory) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr long kMiB = 1024;  // ru_maxrss counts KiB
  const fs::path dir = dir_.path();
  testing::make_sparse_file(dir / "sparse.txt", 64 * kGiB);
  testing::make_sparse_file(dir / "large.md", 500'000'000);
  testing::make_sparse_file(dir / "sparse.pdf", 64 * kGiB);
  // One byte past what the PDF library can be handed.
  testing::make_sparse_file(dir / "huge.pdf", kMaxPdfFileBytes + std::uint64_t{1});
  // Both bombs inflate to 1 MiB past kMaxDocumentBytes. The second understates its size headers,
  // so only a limit enforced during inflation can stop it.
  testing::make_docx_bomb(dir / "bomb.docx", kMaxDocumentBytes + (1 << 20));
  testing::make_docx_bomb(dir / "crafted.docx", kMaxDocumentBytes + (1 << 20), true);
  // The bomb weighs under 1 MiB on disk, so refusing it must come from its inflated size.
  ASSERT_LT(fs::file_size(dir / "bomb.docx"), 1U << 20);

  struct Case {
    const char* name;
    std::string error;
    long max_growth_kib;
  };
  const std::vector<Case> cases = {
      {"sparse.txt", "file too large", 16 * kMiB},
      {"large.md", "file too large", 16 * kMiB},
      {"sparse.pdf", "PDF parse error: file too large", 16 * kMiB},
      {"huge.pdf", "PDF parse error: file too large", 16 * kMiB},
      {"bomb.docx", "file too large", 16 * kMiB},
      // Inflated up to the limit before it is known to be too big; the buffer's growth (and a
      // sanitizer's quarantine of the buffers it outgrew) come on top.
      {"crafted.docx", "file too large", 3 * static_cast<long>(kMaxDocumentBytes >> 10)},
  };
  // The baseline is an idle child's peak, so the footprint each fork inherits is subtracted from
  // every measurement.
  const long baseline = testing::run_in_child([] { return std::string(); }).peak_kib;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    // Each extraction runs in its own child, so its peak is measured alone and a crash or hang
    // stays out of the test process; the output is "ok" or the error text.
    const testing::ChildRun run = testing::run_in_child([&] {
      auto text = extract_document_text(path);
      return text ? std::string("ok") : text.error();
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.output, c.error);
    // Only a hang: the crafted DOCX takes about a second, and twenty beside busy loops.
    EXPECT_LT(run.seconds, 120.0);
    EXPECT_LT(run.peak_kib - baseline, c.max_growth_kib);
    std::cout << "[ peak     ] " << c.name << ": " << (run.peak_kib - baseline) / kMiB
              << " MiB above the baseline, " << run.seconds << " s\n";
  }
}

// A PDF larger than the limit on text is read for its text, mapped rather than copied: the
// extracting process grows by far less than the file's size.
TEST_F(ExtractFiles, ALargePdfYieldsItsTextWithoutItsSizeInMemory) {
  constexpr std::uint64_t kFileBytes = std::uint64_t{300} << 20;
  constexpr long kMiB = 1024;  // ru_maxrss counts KiB
  const fs::path path = dir_.path() / "bundle.pdf";
  testing::make_large_pdf(path, kFileBytes, "Exhibit 14 of the court bundle");
  // make_large_pdf reserves 4096 bytes for the trailing objects, so the file may fall that much
  // short of the requested size. It still exceeds kMaxDocumentBytes, yet it must succeed.
  ASSERT_GE(fs::file_size(path), kFileBytes - 4096);
  ASSERT_GT(fs::file_size(path), kMaxDocumentBytes);

  const long baseline = testing::run_in_child([] { return std::string(); }).peak_kib;
  const testing::ChildRun run = testing::run_in_child([&] {
    auto text = extract_document_text(path.string());
    // words_of drops whatever line breaks and spacing the PDF reader puts around the page text.
    return text ? words_of(*text) : "error: " + text.error();
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.output, "Exhibit 14 of the court bundle");
  EXPECT_LT(run.peak_kib - baseline, 32 * kMiB);
  std::cout << "[ peak     ] bundle.pdf (" << (kFileBytes >> 20)
            << " MiB): " << (run.peak_kib - baseline) / kMiB << " MiB above the baseline, "
            << run.seconds << " s\n";
}

TEST_F(ExtractFiles, OfficeSuiteFilesHoldTheSameWords) {
  // lease.txt is the reference: the PDF, the DOCX and a PDF with an empty password must yield the
  // same words.
  auto source = extract_document_text(fixture("lease.txt"));
  ASSERT_TRUE(source.ok());
  for (const char* name : {"lease.pdf", "lease.docx", "lease-empty-password.pdf"}) {
    auto text = extract_document_text(fixture(name));
    ASSERT_TRUE(text.ok()) << name << ": " << text.error();
    EXPECT_EQ(words_of(*text), words_of(*source)) << name;
  }
  // An upper-case DOCX extension still picks the DOCX reader.
  auto upper = extract_document_text(copy_as("lease.docx", "Memo.DOCX"));
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(words_of(*upper), words_of(*source));
  // LibreOffice writes one paragraph per line: the DOCX text keeps them as lines.
  EXPECT_TRUE(upper->starts_with("COMMERCIAL LEASE AGREEMENT\nThis Commercial Lease"));
}

TEST_F(ExtractFiles, PdfFailures) {
  // Password-protected and damaged PDFs fail with the prefix followed by a non-empty message.
  for (const char* name : {"lease-password.pdf", "damaged.pdf"}) {
    auto text = extract_document_text(fixture(name));
    ASSERT_FALSE(text.ok()) << name;
    EXPECT_TRUE(text.error().starts_with("PDF parse error: ")) << text.error();
    EXPECT_GT(text.error().size(), std::string("PDF parse error: ").size());
  }
  EXPECT_TRUE(extract_document_text(write("random.pdf", std::string(5000, '\x17')))
                  .error()
                  .starts_with("PDF parse error: "));
  // A missing PDF is reported through the PDF prefix, unlike the bare system message for txt and
  // docx.
  EXPECT_TRUE(extract_document_text((dir_.path() / "gone.pdf").string())
                  .error()
                  .starts_with("PDF parse error: "));
  // A scanned PDF with no text layer succeeds with no words instead of failing.
  auto scanned = extract_document_text(fixture("scanned.pdf"));
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(words_of(*scanned), "");
}

TEST_F(ExtractFiles, DocxFixtures) {
  auto tables = extract_document_text(fixture("tables.docx"));
  ASSERT_TRUE(tables.ok()) << tables.error();
  // Each paragraph ends in a newline, and entities are decoded once, so doubly escaped ones stay
  // as entities.
  EXPECT_EQ(*tables,
            "Smith & Co\nTotal\nParty\nRole\nHarbor Point\nLandlord\n"
            "5 < 7 && 7 > 5, \"quoted\" 'single'\n&quot; stays escaped, &#169; stays numeric\n");
  // An archive lacking word/document.xml gives the archive library's message; a file that is not a
  // ZIP at all fails with some other non-empty error.
  EXPECT_EQ(extract_document_text(fixture("no-document.docx")).error(),
            "specified file not found in archive");
  auto not_zip = extract_document_text(copy_as("lease.txt", "fake.docx"));
  ASSERT_FALSE(not_zip.ok());
  EXPECT_FALSE(not_zip.error().empty());
  EXPECT_NE(not_zip.error(), "specified file not found in archive");
}

TEST(DocxTextFromXml, PlainTextScan) {
  struct Case {
    const char* name;
    std::string xml;
    std::string text;
  };
  // Only the text inside w:t elements is kept: it is joined across runs, trimmed per paragraph,
  // and closed with one newline, and a paragraph with no text adds nothing. Only the five named
  // entities are decoded, numeric ones stay, an unclosed w:t is dropped, and text after the last
  // paragraph end still gets its newline.
  const std::vector<Case> cases = {
      {"preserved runs and an escaped ampersand",
       R"(<w:p><w:r><w:t xml:space="preserve"> Smith </w:t></w:r><w:r><w:t>&amp; Co</w:t></w:r></w:p>)",
       "Smith & Co\n"},
      {"tab element adds nothing", "<w:p><w:r><w:tab/><w:t>Total</w:t></w:r></w:p>", "Total\n"},
      {"table tags add nothing",
       "<w:tbl><w:tblPr/><w:tr><w:tc><w:p><w:r><w:t>Cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
       "Cell\n"},
      {"empty and blank paragraphs",
       "<w:p><w:r><w:t/></w:r></w:p><w:p><w:t> </w:t><w:t>\t</w:t></w:p>", ""},
      {"escaped ampersand before quot; stays an entity", "<w:p><w:t>&amp;quot; &#8212;</w:t></w:p>",
       "&quot; &#8212;\n"},
      {"no paragraph end", "<w:body><w:t>One</w:t> <w:t>Two</w:t>", "OneTwo\n"},
      {"text after the last paragraph end", "<w:p><w:t>A</w:t></w:p><w:t>B</w:t>", "A\nB\n"},
      {"unclosed text element dropped", "<w:p><w:t>A</w:t><w:t>lost</w:p>", "A\n"},
      {"start tag across a line break", "<w:p><w:t\nxml:space=\"preserve\">x y</w:t></w:p>",
       "x y\n"},
      {"entities in order", "<w:p><w:t>&lt;&gt;&quot;&apos;&amp;lt;</w:t></w:p>", "<>\"'&lt;\n"},
      {"titlePg is not a text element", "<w:p><w:titlePg>x</w:titlePg><w:t>y</w:t></w:p>", "y\n"},
      {"ends right after <w:t", "<w:p><w:t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(docx_text_from_xml(c.xml), c.text) << c.name;
}

}  // namespace
}  // namespace quorvane

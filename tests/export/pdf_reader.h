// Reading an exported PDF back with poppler's command-line tools (poppler-utils): the words
// with their boxes (pdftotext -bbox) and the image list (pdfimages -list).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace quorvane::testing {

inline constexpr double kPtPerMm = 72.0 / 25.4;

// Helvetica's ascent and descent as poppler sizes a word's box, in units of the font size.
inline constexpr double kAscent = 0.718;
inline constexpr double kDescent = 0.207;

struct PdfWord {
  int page = 0;                                       // from 0
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // points, y from the top edge
  std::string text;

  double size_pt() const { return (y_max - y_min) / (kAscent + kDescent); }
  // The baseline's height above the bottom edge of a 792 pt page, in mm.
  double baseline_mm() const { return (792.0 - (y_min + kAscent * size_pt())) / kPtPerMm; }
};

struct PdfPage {
  double width = 0, height = 0;
};

struct PdfText {
  std::vector<PdfPage> pages;
  std::vector<PdfWord> words;

  // The words of the line whose first word is `first` (the same baseline, in order).
  std::vector<std::string> line_of(const std::string& first) const {
    std::vector<std::string> line;
    for (const auto& w : words) {
      if (w.text != first) continue;
      for (const auto& o : words) {
        if (o.page == w.page && std::abs(o.y_min - w.y_min) < 0.01) line.push_back(o.text);
      }
      return line;
    }
    return line;
  }
  const PdfWord* find(const std::string& text) const {
    for (const auto& w : words) {
      if (w.text == text) return &w;
    }
    return nullptr;
  }
};

// The lines of a text, without their line ends.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Standard output of a shell command ("" when it cannot run).
inline std::string run_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    out.append(buffer, got);
  }
  return out;
}

inline std::string unescape_xml(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, std::string(from).size(), to);
    }
  }
  return text;
}

inline PdfText read_pdf_text(const std::filesystem::path& file) {
  const std::string xml = run_output("pdftotext -bbox '" + file.string() + "' - 2>/dev/null");
  PdfText text;
  static const std::regex kPage(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
  static const std::regex kWord(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">(.*)</word>)re");
  std::smatch m;
  for (const std::string& line : split_lines(xml)) {
    if (std::regex_search(line, m, kPage)) {
      text.pages.push_back({std::stod(m[1]), std::stod(m[2])});
    } else if (std::regex_search(line, m, kWord)) {
      text.words.push_back({static_cast<int>(text.pages.size()) - 1, std::stod(m[1]),
                            std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), unescape_xml(m[5])});
    }
  }
  return text;
}

struct PdfImage {
  int page = 0;      // from 1, as pdfimages counts
  std::string type;  // "image" or "smask"
  int width = 0, height = 0;
  int x_ppi = 0, y_ppi = 0;
};

inline std::vector<PdfImage> list_pdf_images(const std::filesystem::path& file) {
  const std::string out = run_output("pdfimages -list '" + file.string() + "' 2>/dev/null");
  std::vector<PdfImage> images;
  // After the heading and its rule: page num type width height color comp bpc enc interp
  // object ID x-ppi y-ppi size ratio.
  static const std::regex kRow(
      R"re(\s*(\d+)\s+\d+\s+(\w+)\s+(\d+)\s+(\d+)\s+\w+\s+\d+\s+\d+\s+\w+\s+\w+\s+\d+\s+\d+\s+(\d+)\s+(\d+)\s.*)re");
  std::smatch m;
  for (const std::string& line : split_lines(out)) {
    if (!std::regex_match(line, m, kRow)) continue;
    images.push_back({std::stoi(m[1]), m[2], std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                      std::stoi(m[6])});
  }
  return images;
}

// The decompressed content streams of the file's pages, in file order: every Flate stream
// that holds a text object.
inline std::vector<std::string> page_contents(const std::string& pdf) {
  std::vector<std::string> pages;
  for (std::size_t at = pdf.find("stream"); at != std::string::npos;
       at = pdf.find("stream", at + 1)) {
    std::size_t start = at + 6;
    if (start < pdf.size() && pdf[start] == '\r') ++start;
    if (start >= pdf.size() || pdf[start] != '\n') continue;  // "endstream" and the like
    ++start;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) continue;
    std::string out;
    char buffer[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pdf.data() + start));
    z.avail_in = static_cast<uInt>(pdf.size() - start);
    int status = Z_OK;
    while (status == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      status = inflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    if (status == Z_STREAM_END && out.find("BT\n") != std::string::npos) pages.push_back(out);
  }
  return pages;
}

}  // namespace quorvane::testing

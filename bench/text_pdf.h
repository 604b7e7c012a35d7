// A small PDF writer for benchmarks: pages of plain text in the standard Helvetica font, with
// a correct cross-reference table, so that every PDF reader takes the normal path.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quorvane::bench {

// Line `line` of page `page`: ordinary words, distinct enough to be searched for.
inline std::string bench_line(int page, int line) {
  return "Clause " + std::to_string(page) + "." + std::to_string(line) +
         " the tenant shall pay the rent on the first business day of each month";
}

// A PDF of `pages` US Letter pages, each holding `lines` lines of bench_line text.
inline std::string make_text_pdf(int pages, int lines) {
  std::vector<std::string> objects;
  // 1: catalog, 2: page tree, 3: font; then for each page a page object and its content.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int p = 0; p < pages; ++p) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * p) + " 0 R >>");
    std::string content = "BT /F1 10 Tf 14 TL 50 750 Td\n";
    for (int l = 0; l < lines; ++l) content += "(" + bench_line(p + 1, l + 1) + ") Tj T*\n";
    content += "ET";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (const std::size_t offset : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace quorvane::bench

// A matter's conversation as a PDF file: the logo at the top of the first page, the matter's
// name as title, the date of the export, then every message with its speaker, its text and,
// for answers, the sources it cites, on as many US Letter pages as it takes.
//
// Pure functions over their inputs (the clock and the time zone aside): no database, file or
// setting is read. The layout never fails; the PDF library can (out of memory, a text past
// the format's limits), and then no file results. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/records.h"
#include "export/pdf_document.h"
#include "export/pdf_layout.h"

namespace quorvane {

// The logo as the first page places it: the document's image and its size in pixels.
struct LogoPlacement {
  std::size_t image = 0;
  int pixel_width = 0;
  int pixel_height = 0;
};

// The pages' operation lists. `date_text` follows "Generated " on the date line. Only each
// message's role, content and citations (docName, locator, snippet) are read.
std::vector<PdfOpList> lay_out_conversation(std::string_view matter_name,
                                            const std::vector<ConversationMessage>& messages,
                                            const std::optional<LogoPlacement>& logo,
                                            std::string_view date_text);

// The whole PDF file. `logo` is the stored logo file's content: when it does not decode to an
// image of at least one pixel, the document is made without logo, silently. The date line
// shows the current time in the machine's local time zone. `memory_limit` bounds what the PDF
// library holds for the document (pdf_document.h).
// A matter name of any length exports: the document's title keeps what the format's string
// limit holds of it, and the page's title line shows all of it.
// Errors: the PDF library's reason (pdf_document.h), e.g. "not enough memory"; no partial
// file is ever returned.
Result<std::string> render_matter_pdf(std::string_view matter_name,
                                      const std::vector<ConversationMessage>& messages,
                                      const std::optional<std::string>& logo,
                                      std::size_t memory_limit = kPdfMemoryLimit);

}  // namespace quorvane

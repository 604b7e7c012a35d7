/*
 * Lays out a matter's conversation as page operation lists, then turns them into PDF bytes.
 * lay_out_conversation drives a PdfPageWriter through an optional logo, the title, the date line
 * and each message with its speaker, wrapped text and cited sources. render_matter_pdf adds the
 * logo image before layout so that its index exists for PlaceImageOp, then builds the pages and
 * saves; any library error ends it with no bytes.
 */
#include "export/matter_pdf.h"

#include <ctime>
#include <span>

#include "export/pdf_document.h"

namespace quorvane {

namespace {

// The logo stands 16 mm tall with its lower-left corner at (20 mm, 243.4 mm), so it spans
// 243.4 to 259.4 mm, the height where a page without logo starts its text.
constexpr float kLogoBottomMm = 243.4f;
// 16 mm in points (16 / 25.4 × 72).
constexpr float kLogoHeightPt = 45.354332f;
// The title's baseline 6 mm below the logo.
constexpr float kTopWithLogoMm = 237.4f;

std::string current_date_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills `local` with the machine's local time zone, so the date line follows that
  // zone.
  localtime_r(&now, &local);
  return format_pdf_date(local);
}

}  // namespace

std::vector<PdfOpList> lay_out_conversation(std::string_view matter_name,
                                            const std::vector<ConversationMessage>& messages,
                                            const std::optional<LogoPlacement>& logo,
                                            std::string_view date_text) {
  PdfPageWriter writer;
  if (logo) {
    // The resolution that makes the image's pixel height 16 mm; the width follows its aspect.
    const float dpi = static_cast<float>(logo->pixel_height) * 72.0f / kLogoHeightPt;
    // Example: a 100-pixel-high logo gets a dpi of about 158.7, so it is drawn 45.35 pt (16 mm)
    // tall, and a 200-pixel width comes out near 32 mm.
    writer.current_ops.emplace_back(PlaceImageOp{logo->image, logo->pixel_width, logo->pixel_height,
                                                 kLeftMarginMm * kMmToPt, kLogoBottomMm * kMmToPt,
                                                 dpi});
  }
  writer.current_ops.emplace_back(BeginTextOp{});
  writer.cursor_y_mm = logo ? kTopWithLogoMm : kPageTopMm;
  writer.cursor_placed = false;

  write_pdf_line(writer, matter_name, PdfFont::kHelveticaBold, 18, kInkColor);
  write_pdf_line(writer, "Generated " + std::string(date_text), PdfFont::kHelvetica, 9, kGreyColor);
  add_pdf_gap(writer, 8);

  // With no messages, a grey placeholder line stands in for the conversation.
  if (messages.empty()) {
    wrap_pdf_text(writer, "No conversation yet.", PdfFont::kHelvetica, 11, kGreyColor);
  }
  for (const ConversationMessage& message : messages) {
    // Only the role "user" is labelled "You"; every other role, an empty one included, is labelled
    // as the assistant.
    if (message.role == "user") {
      write_pdf_line(writer, "You", PdfFont::kHelveticaBold, 10, kAccentColor);
    } else {
      write_pdf_line(writer, "Quorvane", PdfFont::kHelveticaBold, 10, kInkColor);
    }
    wrap_pdf_text(writer, message.content, PdfFont::kHelvetica, 11, kInkColor);
    if (!message.citations.empty()) {
      add_pdf_gap(writer, 2);
      write_pdf_line(writer, "SOURCES", PdfFont::kHelveticaBold, 8, kGreyColor);
      for (const Citation& citation : message.citations) {
        wrap_pdf_text(writer, "\u2014 " + citation.doc_name + " \u00B7 " + citation.locator,
                      PdfFont::kHelveticaBold, 9, kGreyColor);
        wrap_pdf_text(writer, citation.snippet, PdfFont::kHelveticaOblique, 9, kGreyColor);
      }
    }
    add_pdf_gap(writer, 6);
  }
  // Closes the last page so its operations join `pages` before they are moved out.
  finish_pdf_page(writer);
  return std::move(writer.pages);
}

Result<std::string> render_matter_pdf(std::string_view matter_name,
                                      const std::vector<ConversationMessage>& messages,
                                      const std::optional<std::string>& logo,
                                      std::size_t memory_limit) {
  auto document = PdfDocument::create(matter_name, memory_limit);
  if (!document) return document.err();
  std::optional<LogoPlacement> placement;
  if (logo) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(logo->data());
    // A logo that does not decode is dropped silently, but a failure to add a decoded one ends the
    // export.
    if (auto image = decode_image(std::span(data, logo->size()))) {
      auto added = document->add_image(*image);
      if (!added) return added.err();
      placement = LogoPlacement{*added, image->width, image->height};
    }
  }
  // The date is read once, when this call lays out the pages.
  auto built = document->build_letter_pages(
      lay_out_conversation(matter_name, messages, placement, current_date_text()));
  if (!built) return built.err();
  return document->save();
}

}  // namespace quorvane

#include "rag/extract.h"

namespace quorvane {

Result<std::string> extract_document_text(std::string_view /*path*/) {
  return fail("not yet available");
}

std::string docx_text_from_xml(std::string_view /*document_xml*/) {
  return {};
}

std::string document_extension(std::string_view /*path*/) {
  return {};
}

}  // namespace quorvane

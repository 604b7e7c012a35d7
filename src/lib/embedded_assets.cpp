/*
 * Serves the interface files from the build's generated table. A request path loses its query and
 * fragment, "/" maps to "/index.html", and the path is binary-searched in the path-sorted table. A
 * hit is Brotli-decoded into a buffer of the recorded original size; a failed decode gives
 * nullopt, as an unknown path does.
 */
#include "lib/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "lib/embedded_assets_table.h"

namespace quorvane {

namespace {

// Examples: "/?x=1" and "" become "/index.html"; "/a.js#top" becomes "/a.js".
std::string_view request_path(std::string_view path) {
  const auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") return "/index.html";
  return path;
}

}  // namespace

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path) {
  const std::string_view wanted = request_path(path);
  const embedded::RawAsset* begin = embedded::kAssets;
  const embedded::RawAsset* end = begin + embedded::kAssetCount;
  if (begin == nullptr) return std::nullopt;
  // lower_bound returns the first entry not less than `wanted`, so the equality test below is
  // still needed to reject near misses.
  const auto* found = std::lower_bound(
      begin, end, wanted,
      [](const embedded::RawAsset& asset, std::string_view key) { return asset.path < key; });
  if (found == end || found->path != wanted) return std::nullopt;

  // The body is sized to the original length up front; the decoder fills it in place and reports
  // the bytes written in `decoded_size`.
  EmbeddedAsset asset{found->content_type, std::string(found->original_size, '\0')};
  std::size_t decoded_size = asset.body.size();
  const auto status =
      BrotliDecoderDecompress(found->compressed_size, found->compressed, &decoded_size,
                              reinterpret_cast<std::uint8_t*>(asset.body.data()));
  // The table was written by the build from these very bytes; a mismatch means a damaged
  // program, which is served as "not found" rather than as a truncated file.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != found->original_size) {
    return std::nullopt;
  }
  return asset;
}

std::size_t embedded_asset_count() {
  return embedded::kAssetCount;
}

EmbeddedAsset interface_not_built_page() {
  return {"text/html; charset=utf-8",
          "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
          "<title>Quorvane</title></head>\n<body style=\"font-family:sans-serif;margin:3em\">"
          "<h1>Quorvane</h1><p>The interface is not built into this program. Run "
          "<code>make ui</code> (or <code>make build</code>) and build again.</p>"
          "</body></html>\n"};
}

}  // namespace quorvane

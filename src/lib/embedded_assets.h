// The interface files (ui/dist) compiled into the program.
//
// At build time every file of ui/dist is Brotli-compressed into a generated table of path,
// content type and compressed bytes; find_embedded_asset decodes one on request. When the
// interface was not built the table is empty: find_embedded_asset then finds nothing and
// the shells serve interface_not_built_page() for "/" instead. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct EmbeddedAsset {
  std::string content_type;  // e.g. "text/javascript"
  std::string body;          // decompressed
};

// The file served under `path`: "/" and "/index.html" give the page; other paths as in
// ui/dist ("/assets/index-abc.js"). A query ("?...") or fragment ("#...") is ignored.
// nullopt for an unknown path (and for every path when the interface is not embedded).
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);

// How many files are embedded (0 when ui/dist did not exist at build time).
std::size_t embedded_asset_count();

// A plain HTML page saying that the interface was not built, for "/" when nothing is embedded.
EmbeddedAsset interface_not_built_page();

}  // namespace quorvane

// The table that the build generates from ui/dist (see tools/embed_assets.cpp); read only by
// embedded_assets.cpp.
#pragma once

#include <cstddef>

namespace quorvane::embedded {

struct RawAsset {
  const char* path;          // "/index.html", "/assets/index-abc.js"
  const char* content_type;  // chosen from the file's extension when the table was built
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t original_size;
};

extern const RawAsset* const kAssets;  // sorted by path; null when nothing is embedded
extern const std::size_t kAssetCount;

}  // namespace quorvane::embedded

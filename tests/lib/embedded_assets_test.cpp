#include <gtest/gtest.h>

#include <map>

#include "app_fixture.h"
#include "lib/embedded_assets.h"

namespace quorvane::testing {
namespace {

TEST(EmbeddedAssetsTest, ServesEveryFileOfTheBuiltInterfaceDecompressed) {
  const std::filesystem::path dist = QUORVANE_UI_DIST;
  if (embedded_asset_count() == 0) {
    EXPECT_FALSE(find_embedded_asset("/"));
    EXPECT_NE(interface_not_built_page().body.find("not built"), std::string::npos);
    GTEST_SKIP() << "ui/dist was not built; nothing is embedded";
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
    auto asset = find_embedded_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->body, read_file(entry.path())) << path;
  }
  EXPECT_EQ(files, embedded_asset_count());

  auto page = find_embedded_asset("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->body, find_embedded_asset("/index.html?token=abc")->body);
  EXPECT_FALSE(find_embedded_asset("/assets/missing.js"));
  EXPECT_FALSE(find_embedded_asset("/../CMakeLists.txt"));
}

TEST(EmbeddedAssetsTest, ContentTypesFollowTheExtension) {
  if (embedded_asset_count() == 0) GTEST_SKIP() << "ui/dist was not built";
  const std::filesystem::path dist = QUORVANE_UI_DIST;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    const std::string ext = entry.path().extension();
    const std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
    const std::map<std::string, std::string> expected = {
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
    };
    if (auto it = expected.find(ext); it != expected.end()) {
      EXPECT_EQ(find_embedded_asset(path)->content_type, it->second) << path;
    }
  }
}

}  // namespace
}  // namespace quorvane::testing

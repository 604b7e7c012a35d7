// Build tool: compresses every file below a directory with Brotli and writes a C++ source
// holding the table of embedded_assets_table.h. Usage: embed_assets DIST_DIR OUTPUT.cpp
// A missing DIST_DIR gives an empty table. The output is rewritten only when its text
// changes, so an unchanged interface does not recompile the program.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The content types the interface's files need (module scripts are refused without a
// JavaScript type).
std::string content_type_of(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string c_string_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(out.data(), size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIST_DIR OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path output = argv[2];

  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
    return a.lexically_relative(dist).generic_string() <
           b.lexically_relative(dist).generic_string();
  });

  std::ostringstream src;
  src << "// Generated from ui/dist by embed_assets; do not edit.\n"
      << "#include \"lib/embedded_assets_table.h\"\n\n"
      << "namespace quorvane::embedded {\n";
  if (!files.empty()) src << "namespace {\n";
  std::ostringstream table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string data;
    if (!read_file(files[i], data)) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", files[i].c_str());
      return 1;
    }
    std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    std::size_t compressed_size = compressed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                               &compressed_size, compressed.data())) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", files[i].c_str());
      return 1;
    }
    src << "const unsigned char kData" << i << "[] = {";
    for (std::size_t b = 0; b < compressed_size; ++b) {
      if (b % 24 == 0) src << "\n";
      src << static_cast<unsigned>(compressed[b]) << ',';
    }
    src << "};\n";
    const std::string web_path = "/" + files[i].lexically_relative(dist).generic_string();
    table << "    {" << c_string_literal(web_path) << ", "
          << c_string_literal(content_type_of(files[i])) << ", kData" << i << ", "
          << compressed_size << "u, " << data.size() << "u},\n";
  }
  if (files.empty()) {
    src << "const RawAsset* const kAssets = nullptr;\n"
        << "const std::size_t kAssetCount = 0;\n";
  } else {
    src << "const RawAsset kTable[] = {\n"
        << table.str() << "};\n"
        << "}  // namespace\n"
        << "const RawAsset* const kAssets = kTable;\n"
        << "const std::size_t kAssetCount = " << files.size() << "u;\n";
  }
  src << "}  // namespace quorvane::embedded\n";

  const std::string text = src.str();
  std::string previous;
  if (read_file(output, previous) && previous == text) return 0;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "embed_assets: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}

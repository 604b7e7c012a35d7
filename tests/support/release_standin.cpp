/*
 * Builds zstd-compressed tar archives in memory with libarchive and serves one over a loopback
 * HTTP server, together with a sha256sum-style checksum list. Each route handler copies the
 * current Behaviour under the mutex, records the requested path, and then answers only from that
 * copy, so set() between requests changes later answers without disturbing one already running.
 * The archive body goes out through a provider that writes one piece per call and pauses between
 * pieces through the server's hold_for. The server starts at the end of the constructor, after
 * both routes are registered.
 */
#include "release_standin.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <span>
#include <sstream>

#include "common/hex.h"

namespace quorvane::testing {

namespace {

constexpr const char* kAsset = "ollama-linux-amd64.tar.zst";

}  // namespace

std::string build_tar_zst(const std::vector<ArchiveEntry>& entries) {
  // The whole archive must fit in this fixed 64 MiB buffer; archive_write_open_memory reports in
  // `used` how many bytes were written, and only those are returned.
  std::vector<char> buffer(64 * 1024 * 1024);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  EXPECT_EQ(archive_write_add_filter_zstd(writer), ARCHIVE_OK) << archive_error_string(writer);
  // Without this, libarchive pads the last block to the full block size; 1 keeps the output at
  // exactly the bytes written.
  archive_write_set_bytes_in_last_block(writer, 1);
  EXPECT_EQ(archive_write_open_memory(writer, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, item.mode);
    switch (item.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ArchiveEntry::Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
      // A hard link is a regular-file entry with a link target and no data; its content names an
      // earlier entry, which must already be in the list.
      case ArchiveEntry::Kind::HardLink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.content.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    // Only File entries carry data; for links, `content` is the target and is never written as
    // bytes.
    if (item.kind == ArchiveEntry::Kind::File && !item.content.empty()) {
      archive_write_data(writer, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Failures are only reported as test expectations, so whatever bytes were written are returned
  // even when a step failed.
  EXPECT_EQ(archive_write_close(writer), ARCHIVE_OK) << archive_error_string(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

std::string build_engine_archive(const std::string& executable,
                                 const std::vector<ArchiveEntry>& extra) {
  using Kind = ArchiveEntry::Kind;
  std::vector<ArchiveEntry> entries = {
      {"bin", "", 0755, Kind::Directory},
      {"bin/ollama", executable, 0755, Kind::File},
      {"lib", "", 0755, Kind::Directory},
      {"lib/ollama", "", 0755, Kind::Directory},
      {"lib/ollama/libggml-base.so", "libggml-base.so.0", 0777, Kind::Symlink},
      {"lib/ollama/libggml-base.so.0", "libggml-base.so.0.0.0", 0777, Kind::Symlink},
      {"lib/ollama/libggml-base.so.0.0.0", "ggml base", 0644, Kind::File},
      {"lib/ollama/libggml-cpu-x64.so", "ggml cpu", 0644, Kind::File},
      {"lib/ollama/libggml-cpu-haswell.so", "lib/ollama/libggml-cpu-x64.so", 0644, Kind::HardLink},
      {"lib/ollama/cuda_v12", "", 0755, Kind::Directory},
      {"lib/ollama/cuda_v12/libcublas.so.12", "libcublas.so.12.8.4.1", 0777, Kind::Symlink},
      {"lib/ollama/cuda_v12/libcublas.so.12.8.4.1", "cublas", 0644, Kind::File},
      {"lib/ollama/cuda_v12/libggml-base.so", "../libggml-base.so", 0777, Kind::Symlink},
  };
  // Extras follow the fixed layout, so an extra with a name used above becomes a second, later
  // entry in the tar.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return build_tar_zst(entries);
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // EVP reports the digest length, 32 bytes for SHA-256, so the hex text is 64 characters.
  return lower_hex(std::span<const unsigned char>(digest, length));
}

ReleaseStandin::ReleaseStandin(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  server_.server().Get(std::string("/v0.31.1/") + kAsset, [this](const httplib::Request& request,
                                                                 httplib::Response& response) {
    // One copy per request keeps this answer consistent even if set() runs while the body is still
    // streaming.
    const Behaviour b = this->behaviour();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.path);
    }
    if (b.archive_status != 200) {
      response.status = b.archive_status;
      response.set_content("<html>Not Found</html>", "text/html");
      return;
    }
    // Shared because the content providers run after this handler returns and must outlive `b`.
    auto data = std::make_shared<std::string>(b.archive);
    // A chunk_size of 0 means a single piece; a 1000-byte archive with chunk_size 300 goes out as
    // 300, 300, 300 and 100 bytes.
    const std::size_t piece = b.chunk_size == 0 ? data->size() : b.chunk_size;
    // Writes the piece at `offset`, after a pause unless it is the first.
    auto provide = [data, piece, pause = b.chunk_pause, server = &server_](
                       std::size_t offset, httplib::DataSink& sink) {
      // hold_for returning false ends the pause early; returning 0 then makes either provider
      // report failure and end the response.
      if (offset > 0 && pause.count() > 0 && !server->hold_for(pause)) return std::size_t{0};
      const std::size_t n = std::min(piece, data->size() - offset);
      return sink.write(data->data() + offset, n) ? n : std::size_t{0};
    };
    // Here httplib sends a Content-Length of data->size() and passes the offset already sent on
    // each call.
    if (!b.chunked) {
      response.set_content_provider(
          data->size(), "application/octet-stream",
          [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return provide(offset, sink) > 0;
          });
      return;
    }
    // A chunked provider is not told how much it has sent; it counts itself.
    auto sent = std::make_shared<std::size_t>(0);
    response.set_chunked_content_provider(
        "application/octet-stream", [provide, data, sent](std::size_t, httplib::DataSink& sink) {
          // Once every byte is sent, done() closes the chunked stream; true means no error.
          if (*sent >= data->size()) {
            sink.done();
            return true;
          }
          const std::size_t n = provide(*sent, sink);
          *sent += n;
          return n > 0;
        });
  });
  server_.server().Get("/v0.31.1/sha256sum.txt",
                       [this](const httplib::Request& request, httplib::Response& response) {
                         const Behaviour b = this->behaviour();
                         {
                           std::lock_guard lock(mutex_);
                           requests_.push_back(request.path);
                         }
                         // Any list_status is used as given, so an error status still carries the
                         // list body.
                         response.status = b.list_status;
                         response.set_content(checksum_list(b), "text/plain");
                       });
  EXPECT_TRUE(server_.start());
}

ReleaseStandin::~ReleaseStandin() {
  server_.stop();
}

std::string ReleaseStandin::base_url() const {
  return server_.url();
}

void ReleaseStandin::set(Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = std::move(behaviour);
}

std::vector<std::string> ReleaseStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

ReleaseStandin::Behaviour ReleaseStandin::behaviour() const {
  std::lock_guard lock(mutex_);
  return behaviour_;
}

std::string ReleaseStandin::checksum_list(const Behaviour& b) const {
  // A separate flag lets an empty override be served as the whole list.
  if (b.list_override_set) return b.list_override;
  std::string hash = sha256_hex(b.archive);
  if (b.uppercase_hash) {
    std::transform(hash.begin(), hash.end(), hash.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  // The first line names another asset with a hash of 64 zeros, so a reader must pick the line for
  // kAsset, whose name carries a "./dist/" prefix.
  return std::string(64, '0') + "  ollama-windows-amd64.zip\n" + hash + "  ./dist/" + kAsset + "\n";
}

}  // namespace quorvane::testing

// A stand-in for the engine's release downloads: a cpp-httplib server on 127.0.0.1 that
// serves <base>/v0.31.1/<asset> and <base>/v0.31.1/sha256sum.txt, with switches for the
// failures a real download meets. The archive is built at test time with libarchive's
// writer (a zstd-compressed tar, the Linux release's format).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace quorvane::testing {

struct ArchiveEntry {
  enum class Kind { File, Directory, Symlink, HardLink };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  mode_t mode = 0644;
  Kind kind = Kind::File;
};

// The bytes of a zstd-compressed tar holding `entries` in order (names used verbatim, so
// "../x" and "/abs" can be written).
std::string build_tar_zst(const std::vector<ArchiveEntry>& entries);

// An engine release archive laid out like the real one: `executable` (its bytes) at
// bin/ollama with mode 0755, and its libraries under lib/ollama as symbolic-link chains
// (libggml-base.so -> libggml-base.so.0 -> libggml-base.so.0.0.0, and in cuda_v12
// libcublas.so.12 -> libcublas.so.12.8.4.1 and libggml-base.so -> ../libggml-base.so) with a
// hard link (libggml-cpu-haswell.so to libggml-cpu-x64.so); the names the engine loads are
// kEngineLibraries. Then the `extra` entries.
std::string build_engine_archive(const std::string& executable,
                                 const std::vector<ArchiveEntry>& extra = {});

// The whole content of a file (fails the test when unreadable).
std::string read_file_bytes(const std::string& path);

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_hex(const std::string& bytes);

class ReleaseStandin {
 public:
  // What the server answers; change between requests through set().
  struct Behaviour {
    std::string archive{};                     // the archive's bytes
    int archive_status = 200;                  // another status answers with a short error page
    bool chunked = false;                      // no Content-Length: the body as a chunked stream
    std::size_t chunk_size = 0;                // 0: the whole body in one piece
    std::chrono::milliseconds chunk_pause{0};  // between pieces
    // The checksum list: by default a sha256sum-style list naming the archive's real hash
    // (with another asset's line before it); `list_override` replaces it whole.
    bool uppercase_hash = false;
    bool list_override_set = false;
    std::string list_override{};
    int list_status = 200;
  };

  explicit ReleaseStandin(Behaviour behaviour);
  ~ReleaseStandin();
  ReleaseStandin(const ReleaseStandin&) = delete;
  ReleaseStandin& operator=(const ReleaseStandin&) = delete;

  // "http://127.0.0.1:<port>", the value of --release-base.
  std::string base_url() const;
  void set(Behaviour behaviour);
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  Behaviour behaviour() const;
  std::string checksum_list(const Behaviour& b) const;

  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::vector<std::string> requests_;
  // Last: stopped (its handlers ended) before the members they use go.
  LoopbackServer server_;
};

}  // namespace quorvane::testing

// Fetching the pinned engine release: download with progress, checksum verification and
// unpacking into the engine folder. Starting the unpacked engine is engine_start.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/engine_start.h"

namespace quorvane {

inline constexpr std::string_view kEngineReleaseVersion = "v0.31.1";
inline constexpr std::string_view kEngineChecksumListName = "sha256sum.txt";
// The engine project's public release downloads.
inline constexpr std::string_view kEngineReleaseBase =
    "https://github.com/ollama/ollama/releases/download";

// <base>/<version>/<asset> and <base>/<version>/sha256sum.txt; an empty base is the public one.
std::string engine_archive_url(std::string_view release_base);
std::string engine_checksum_list_url(std::string_view release_base);

struct ReleaseDownload {
  std::string release_base{};  // empty: kEngineReleaseBase
  // Each request's limit, from connecting until its body has been read.
  std::chrono::milliseconds limit = std::chrono::seconds(600);
  std::stop_token stop{};
  // The longest archive taken (announced or received); the release is about 2 GiB.
  std::uint64_t archive_limit = std::uint64_t{8} << 30;
};

// Clears what an earlier setup cut short left beside `engine_dir` (clear_engine_leftovers),
// downloads the release archive into `engine_dir` (streamed to disk, never whole in memory),
// fetches the checksum list with the same settings, checks the archive's SHA-256 digest
// against the listed one, unpacks it into the temporary folder beside `engine_dir`, deletes
// the archive and moves the unpacked folder into the place of `engine_dir`
// (install_unpacked_engine). A stop request cuts the transfers and the unpacking short; the
// engine folder then holds no new install. Events, in order:
// "downloading" after a written chunk when strictly more than 100 ms have passed since the
// last event (the first counted from the response head), once more with the final count
// when the body has ended, then "verifying", then after a good digest "extracting". Totals
// are the announced Content-Length, 0 without one.
// Errors:
//   the system's text (leftovers beside the folder not removable)
//   "builder error"
//   "Download failed to start: " + the client's text
//   "Download failed: HTTP <code> <reason phrase>"
//   the system's text (archive file not creatable or not writable, e.g. a full disk)
//   "Download interrupted: " + the client's text
//   "Download interrupted: the body is longer than the limit of N MiB"
//   "Could not reach GitHub releases: " + the client's text
//   the client's text (checksum list body unreadable)
//   "No checksum found for <asset> in release v0.31.1"
//   hash_file_sha256's text
//   "Downloaded file failed checksum verification — please retry."
//   the system's text (temporary folder not creatable)
//   extract_engine_archive's texts
//   install_unpacked_engine's texts
// A failure leaves no archive (its removal is attempted, a failed one ignored) and removes the
// temporary folder; the engine folder keeps the install it had, except after a flush that
// fails once the new install is in place (install_unpacked_engine), which leaves the new one.
// The checksum list's status is not examined: an error page simply lists no checksum.
// Blocks the calling worker thread for the whole transfer; any thread.
Result<void> download_engine_release(const std::filesystem::path& engine_dir,
                                     const ReleaseDownload& download,
                                     const EngineProgressSink& progress);

}  // namespace quorvane

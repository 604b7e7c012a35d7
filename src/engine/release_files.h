// Checking and unpacking a downloaded engine release: the checksum list, the file's SHA-256
// digest, and the archive's extraction into the engine folder. Any thread; blocking file I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

// The hash listed for `file_name` in a checksum list as the sha256sum tool writes it: lines
// cut at "\n" (a "\r" before it dropped), fields at runs of Unicode white space; the second
// field loses every leading "*" and everything up to its last "/", and must then equal
// `file_name` byte for byte. The first matching line's first field, unchanged (no case or
// length check); nullopt when no line matches. Pure.
std::optional<std::string> find_release_checksum(std::string_view list, std::string_view file_name);

// The SHA-256 digest of the file's bytes as 64 lower-case hexadecimal digits, read in blocks
// of 65,536 bytes. Errors: the system's text of the failed open or read.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// Unpacks every folder, regular file, symbolic link and hard link of the archive (any format
// and compression libarchive reads; the engine release is a zstd-compressed tar) into
// `destination`, keeping the entries' relative paths. Nothing is ever written outside
// `destination` or through a link: every entry is placed relative to the open folder, each
// folder on the way is opened without following links, and a link or file standing where a
// folder or an entry goes (from the archive or from an earlier unpacking) is replaced, never
// followed. Existing files are replaced, a running executable included.
// A symbolic link is kept only when its target is relative, all its ".." stand at its start
// and they climb no higher than the link's own folder; a hard link must name a path inside
// `destination` (an earlier entry) without passing through a link.
// Modes: files keep their owner bits and the read and execute bits of the others; no file or
// folder is writable by group or others and no set-user-id, set-group-id or sticky bit is
// kept; folders stay fully accessible to their owner. An entry naming `destination` itself
// ("." or "./") is passed over, so its mode is never the archive's. Devices, pipes and
// sockets are skipped. On success every file written and every folder changed has been
// flushed to disk. `stop` is looked at before each entry.
// Errors: the system's text when the archive cannot be opened (or is no regular file); the
// reader's text, bare, when it is no archive it can read; "Zip extraction failed: " followed
// by "Path is absolute", "Path contains '..'", "Link target is absolute: NAME -> TARGET",
// "Link target leaves the folder: NAME -> TARGET", the reader's text, or "NAME: " and the
// system's text of a failed step, or "the archive unpacks to more than N bytes" / "the archive
// holds more than N entries" past `limits`, or kExtractionStoppedText once `stop` is
// requested. What was unpacked before a failure stays.
// Any thread.
struct ExtractionLimits {
  // A release with its GPU libraries unpacks to a few GiB in a few hundred entries.
  std::uint64_t bytes = std::uint64_t{32} << 30;
  std::size_t entries = 100'000;
};
inline constexpr std::string_view kExtractionStoppedText = "stopped";
Result<void> extract_engine_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination,
                                    const ExtractionLimits& limits = {},
                                    const std::stop_token& stop = {});

}  // namespace quorvane

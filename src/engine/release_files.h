// Checking and unpacking a downloaded engine release: the checksum list, the file's SHA-256
// digest, and the archive's extraction into the engine folder. Any thread; blocking file I/O.
#pragma once

#include <filesystem>
#include <optional>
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

// Unpacks every directory and regular file of the archive (any format and compression
// libarchive reads; the engine release is a zstd-compressed tar) into `destination`, keeping
// the entries' relative paths and their read, write and execute bits (set-user-id,
// set-group-id and sticky bits are dropped). Nothing is ever written outside
// `destination`: an entry whose path is absolute or has a ".." component fails the
// extraction, as does one that would be written through a symbolic link; symbolic links
// and special files in the archive are skipped. Existing files are replaced.
// Errors: the system's text when the file cannot be opened; the reader's text, bare, when it
// is no archive it can read; "Zip extraction failed: " + the reader's or writer's text for a
// failure while unpacking (e.g. "Path is absolute", "Path contains '..'").
Result<void> extract_engine_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination);

}  // namespace quorvane

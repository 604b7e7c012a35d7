// Whole-file reads and writes, for the logo, exported PDFs and imported documents.
//
// Reads never block and never run away: a FIFO, a device or a directory is refused before a
// byte is read, and a size limit bounds what is loaded. Writes replace a file whole: the new
// content goes to a temporary file in the same folder, is flushed to disk, and is renamed
// over the destination, so a full disk or a crash leaves the old content (or nothing), never
// a cut file. Error texts are the system's own description of the step that failed (for a
// file that is not regular, "not a regular file"). All functions are thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

// The whole content of the regular file at `path`. Opened without blocking, then checked to be
// a regular file; a file longer than `max_bytes` is refused ("file too large") without
// reading it. Errors: the system's text (e.g. "No such file or directory", "Is a
// directory"), "not a regular file", "file too large".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Makes `bytes` the whole content of `path` atomically (temporary file in the same folder,
// written, flushed, renamed over `path`). On failure `path` keeps its old content and the
// temporary file is removed. Errors: the system's text of the failing step.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvane

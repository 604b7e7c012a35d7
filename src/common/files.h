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
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

// The one owner of an open file descriptor; closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { (void)close_now(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports close(2)'s outcome: for a written file, that can be where a
  // delayed write error shows up. 0 when nothing was open.
  int close_now();

 private:
  int fd_;
};

// The system's text for the error number `code` (strerror, e.g. "No space left on device"),
// as an error.
Error system_error(int code);

// Removes the file or folder at `path` with everything in it; symbolic links are removed, never
// followed. Nothing there is not an error. Error: the system's text of the first removal that
// failed (what was removed before it stays removed).
Result<void> remove_tree(const std::filesystem::path& path);

// Writes every byte of `bytes` to `fd`, resuming after short writes and after writes
// interrupted by a signal. Errors: the system's text of the failed write (e.g. "No space left
// on device"); what was written before the failure stays.
Result<void> write_all(int fd, std::string_view bytes);

// Opens the regular file at `path` for reading, without blocking (a FIFO never waits for a
// writer), and checks what it is before anything is read. `size`, when given, receives the
// file's size. Errors: "Invalid argument" (a path holding a NUL byte, which the system would
// cut short), the system's text (e.g. "No such file or directory"), "Is a directory", "not a
// regular file".
Result<FileDescriptor> open_regular_file(const std::filesystem::path& path,
                                         std::uint64_t* size = nullptr);

// The whole content of the regular file at `path`. Opened without blocking, then checked to be
// a regular file; a file longer than `max_bytes` is refused ("file too large") without
// reading it. Errors: the system's text (e.g. "No such file or directory", "Is a
// directory"), "not a regular file", "file too large".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// A read-only view of a whole regular file, mapped rather than read: its pages are loaded as
// they are touched and can be dropped again under memory pressure, so a large file costs
// address space, not memory. Move-only; unmapped when it goes.
//
// Another program may truncate the file while it is mapped. A touch past the new end would
// raise SIGBUS and end the process; instead, the pages from the touched one to the end of the
// view read as zeros from then on and cut_short() turns true, so the caller can throw away
// what it read. (A process-wide SIGBUS handler, installed with the first mapping, does this for
// faults inside a live view and hands every other SIGBUS on as the disposition before it says:
// an earlier handler is called, with the signal's information when it asked for it; the
// default action ends the process; an ignored SIGBUS sent by a process (kill, raise, sigqueue)
// stays ignored. A fault outside the views ends the process even when SIGBUS was ignored, as
// the kernel itself does: returning would retry the touch and fault again for ever.)
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's bytes as they were sized when it was mapped (empty for an empty file).
  std::string_view bytes() const { return {data_ != nullptr ? data_ : "", size_}; }
  // True once a touch found part of the file gone: what was read from there was zeros.
  bool cut_short() const;

 private:
  friend Result<MappedFile> map_regular_file(const std::filesystem::path&, std::uint64_t);
  void reset();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  int slot_ = -1;  // the view's entry in the SIGBUS handler's table
};

// The regular file at `path`, mapped whole. Opened as open_regular_file does (without
// blocking, regular files only); a file longer than `max_bytes` is refused ("file too large")
// before anything is mapped. Errors: those of open_regular_file, "file too large", the
// system's text when the mapping fails (e.g. "Cannot allocate memory"), "too many files
// mapped at once" (more than 1,024 views alive). Any thread.
Result<MappedFile> map_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Makes `bytes` the whole content of `path` atomically (temporary file in the same folder,
// written, flushed, renamed over `path`). A symbolic link at `path` is followed, through a
// chain of links, and its target replaced (or created, for a link to nothing), so the link
// stays. On failure the file keeps its old content and the temporary file is removed.
// Errors: "Invalid argument" (a NUL byte in the path), "Is a directory", "not a regular file"
// (a FIFO, device or socket, left untouched and never opened), "Too many levels of symbolic
// links" (a loop), or the system's text of the failing step.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The folder that holds `path`: its parent, or "." for a bare name (which lies in the working
// directory).
inline std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Flushes the entries of the folder `folder` (names made, renamed or removed in it) to disk,
// so that a rename or a link there outlasts a power cut. Errors: the system's text.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace quorvane

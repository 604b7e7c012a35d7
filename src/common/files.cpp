#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

namespace quorvane {
namespace {

Error system_error(int code) {
  return fail(std::strerror(code));
}

// Removes the temporary file unless the rename has taken it over.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// The permission bits the new file gets: those of the file it replaces, or for a new file
// what open(2) would give with mode 0666 under the process's umask. (mkstemp makes 0600.)
mode_t mode_for(const std::filesystem::path& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
  // umask(2) can only be read by changing it, which races with other threads; the kernel
  // reports it in /proc/self/status.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1)
      return 0666 & ~static_cast<mode_t>(mask);
  }
  return 0600;
}

// The file a write to `path` lands in: a symbolic link is followed (a chain of them too) to
// the file it names, which may not exist yet, so that the link is kept and its target
// replaced. What is there must be a regular file or nothing: a FIFO, a device or a socket is
// refused before anything is opened, since renaming over it would replace the node and
// opening it could block or write into a device.
Result<std::filesystem::path> write_destination(std::filesystem::path path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  for (int followed = 0;; ++followed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;  // a new file (a missing folder shows at creation)
      return system_error(errno);
    }
    if (S_ISREG(info.st_mode)) return path;
    if (S_ISDIR(info.st_mode)) return system_error(EISDIR);
    if (!S_ISLNK(info.st_mode)) return fail("not a regular file");
    if (followed == kMaxLinks) return system_error(ELOOP);
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return fail(error.message());
    // A relative target is read from the folder that holds the link.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    (void)close_now();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::close_now() {
  const int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

Result<FileDescriptor> open_regular_file(const std::filesystem::path& path, std::uint64_t* size) {
  // The system would stop at an embedded NUL and open a different file than the one named.
  if (path.native().find('\0') != std::string::npos) return system_error(EINVAL);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return system_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_error(errno);
  if (S_ISDIR(info.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (size != nullptr) *size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::uint64_t size = 0;
  auto opened = open_regular_file(path, &size);
  if (!opened) return opened.err();
  const FileDescriptor& fd = *opened;
  if (size > max_bytes) return fail("file too large");

  std::string content;
  content.resize(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  // The file may grow while it is read: read until end of file, never beyond the limit.
  for (;;) {
    if (filled == content.size()) {
      if (content.size() >= max_bytes) {
        char probe = 0;
        ssize_t extra = ::read(fd.get(), &probe, 1);
        if (extra < 0 && errno == EINTR) continue;
        if (extra < 0) return system_error(errno);
        if (extra > 0) return fail("file too large");
        break;
      }
      content.resize(std::min(max_bytes, content.size() + 64 * 1024));
    }
    ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content;
}

Result<void> write_file_atomically(const std::filesystem::path& requested, std::string_view bytes) {
  if (requested.native().find('\0') != std::string::npos) return system_error(EINVAL);
  auto destination = write_destination(requested);
  if (!destination) return destination.err();
  const std::filesystem::path& path = *destination;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // A fixed short name: one built from the destination's would pass the system's limit on a
  // name's length for a destination whose own name is close to it.
  std::string temp = (folder / ".quorvane-write-XXXXXX").string();

  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return system_error(errno);
  TempFileGuard guard(temp);

  if (::fchmod(fd.get(), mode_for(path)) != 0) return system_error(errno);

  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return system_error(errno);
  if (fd.close_now() != 0) return system_error(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return system_error(errno);
  guard.release();

  // The rename is durable only once the folder's entry is on disk; the new content is in
  // place either way, so a folder that cannot be synced is not an error.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

}  // namespace quorvane

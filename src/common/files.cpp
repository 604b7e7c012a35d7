#include "common/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvane {

Error system_error(int code) {
  return fail(std::strerror(code));
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return fail(error.message());
  return {};
}

namespace {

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

namespace {

// --- Mapped views and SIGBUS --------------------------------------------------------------
//
// A signal handler can only reach global state, so the live views are listed in a fixed table
// of atomics (no allocation, no lock: both are unsafe inside a handler). A view takes a free
// entry when it is mapped and gives it back before it is unmapped.

struct MappedRange {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};  // 0 while the entry is being filled or emptied
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut_short{false};
};

constexpr std::size_t kMaxMappedFiles = 1024;
std::array<MappedRange, kMaxMappedFiles> g_mapped_ranges;
std::atomic<std::uintptr_t> g_page_size{4096};
struct sigaction g_previous_sigbus {};

// Whether a SIGBUS reports a fault of the interrupted instruction itself (a misaligned or
// missing address, a hardware memory error in what it touched): the kernel runs the
// instruction again when the handler returns, so the same SIGBUS comes again. One sent by a
// process, or the kernel's note of a memory error elsewhere (BUS_MCEERR_AO), comes once.
bool comes_again(const siginfo_t* info) {
  switch (info->si_code) {
    case BUS_ADRALN:
    case BUS_ADRERR:
    case BUS_OBJERR:
    case BUS_MCEERR_AR:
      return true;
    default:
      return false;
  }
}

void restore_default_sigbus() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

// A fault inside a live view means its file is shorter than when it was mapped: zero pages
// are put in place of the view from the faulting page on, and the touch is retried. Only
// async-signal-safe calls (mmap is a plain system call); errno is kept for the interrupted
// code.
void on_sigbus(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {  // raised by a fault, not sent by a process
    for (MappedRange& range : g_mapped_ranges) {
      const std::uintptr_t begin = range.begin.load();
      const std::uintptr_t end = range.end.load();
      if (begin == 0 || address < begin || address >= end) continue;
      const std::uintptr_t page = address & ~(g_page_size.load() - 1);
      if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        range.cut_short.store(true);
        errno = saved_errno;
        return;
      }
      break;
    }
  }
  // Not ours: what the disposition before this handler says. SIG_IGN and SIG_DFL are checked
  // first: either may come back with SA_SIGINFO among its flags, and neither is a function.
  const struct sigaction& earlier = g_previous_sigbus;
  if (earlier.sa_handler == SIG_IGN) {
    // A fault cannot be ignored: the touch would be retried for ever. The kernel ends a
    // process that ignores a fault's signal, and so does the default action when it comes
    // again.
    if (comes_again(info)) restore_default_sigbus();
  } else if (earlier.sa_handler == SIG_DFL) {
    // A fault comes again under the default action, a sent signal is raised again; either
    // ends the process as it would have (once this handler returns and unblocks it).
    restore_default_sigbus();
    if (!comes_again(info)) ::raise(SIGBUS);
  } else if ((earlier.sa_flags & SA_SIGINFO) != 0) {
    earlier.sa_sigaction(signal, info, context);
  } else {
    earlier.sa_handler(signal);
  }
  errno = saved_errno;
}

void install_sigbus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_page_size.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous_sigbus);
  });
}

int take_mapped_range(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < g_mapped_ranges.size(); ++i) {
    MappedRange& range = g_mapped_ranges[i];
    bool expected = false;
    if (!range.taken.compare_exchange_strong(expected, true)) continue;
    range.cut_short.store(false);
    range.end.store(reinterpret_cast<std::uintptr_t>(data) + size);
    range.begin.store(reinterpret_cast<std::uintptr_t>(data));
    return static_cast<int>(i);
  }
  return -1;
}

void give_back_mapped_range(int slot) {
  MappedRange& range = g_mapped_ranges[static_cast<std::size_t>(slot)];
  range.begin.store(0);
  range.end.store(0);
  range.taken.store(false);
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(std::exchange(other.slot_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() {
  reset();
}

void MappedFile::reset() {
  // Out of the handler's table first: once unmapped, the addresses may be reused.
  if (slot_ >= 0) give_back_mapped_range(slot_);
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  slot_ = -1;
}

bool MappedFile::cut_short() const {
  return slot_ >= 0 && g_mapped_ranges[static_cast<std::size_t>(slot_)].cut_short.load();
}

Result<MappedFile> map_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::uint64_t size = 0;
  auto opened = open_regular_file(path, &size);
  if (!opened) return opened.err();
  if (size > max_bytes || size > std::numeric_limits<std::size_t>::max()) {
    return fail("file too large");
  }
  MappedFile mapped;
  if (size == 0) return mapped;  // nothing to map (mmap refuses a length of 0)
  install_sigbus_handler();
  void* data =
      ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, opened->get(), 0);
  if (data == MAP_FAILED) return system_error(errno);
  mapped.data_ = static_cast<const char*>(data);
  mapped.size_ = static_cast<std::size_t>(size);
  mapped.slot_ = take_mapped_range(mapped.data_, mapped.size_);
  if (mapped.slot_ < 0) return fail("too many files mapped at once");
  // The mapping keeps the file's pages; the descriptor is not needed any more.
  return mapped;
}

Result<void> write_file_atomically(const std::filesystem::path& requested, std::string_view bytes) {
  if (requested.native().find('\0') != std::string::npos) return system_error(EINVAL);
  auto destination = write_destination(requested);
  if (!destination) return destination.err();
  const std::filesystem::path& path = *destination;
  const std::filesystem::path folder = folder_of(path);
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
  (void)sync_folder(folder);
  return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return system_error(errno);
  return {};
}

}  // namespace quorvane

#include "engine/release_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "common/files.h"
#include "common/hex.h"
#include "common/whitespace.h"

namespace quorvane {

namespace {

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::optional<std::string> find_release_checksum(std::string_view list,
                                                 std::string_view file_name) {
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    const auto fields = split_words(line);
    if (fields.size() < 2) continue;
    std::string_view name = fields[1];
    while (name.starts_with('*')) name.remove_prefix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    if (name == file_name) return std::string(fields[0]);
  }
  return std::nullopt;
}

Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return file.err();
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 is not available");
  }
  std::vector<unsigned char> block(65536);
  for (;;) {
    const ssize_t got = ::read(file->get(), block.data(), block.size());
    if (got < 0) return system_error(errno);
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return lower_hex(std::span<const unsigned char>(digest.data(), length));
}

namespace {

constexpr std::string_view kExtractionFailed = "Zip extraction failed: ";

Error extraction_failure(std::string_view text) {
  return fail(std::string(kExtractionFailed) + std::string(text));
}

Error reader_failure(archive* reader) {
  const char* text = archive_error_string(reader);
  return extraction_failure(text != nullptr ? text : "unknown error");
}

// The system's text for the step on `name` that failed with `error`.
Error step_failure(std::string_view name, int error) {
  return extraction_failure(std::string(name) + ": " + system_error(error).message);
}

using Components = std::vector<std::string>;

// An entry's path as its components below the engine folder, "." and empty ones dropped
// (none at all: the folder itself). Errors: "Path is absolute", "Path contains '..'".
Result<Components> entry_components(std::string_view name) {
  if (name.starts_with('/')) return extraction_failure("Path is absolute");
  Components components;
  for (const auto& part : std::filesystem::path(name)) {
    const std::string text = part.string();
    if (text == "..") return extraction_failure("Path contains '..'");
    if (!text.empty() && text != "." && text != "/") components.push_back(text);
  }
  return components;
}

// A symbolic link is kept only when following it can never lead out of the engine folder:
// its target is relative, every ".." of it stands at its start, and there are no more of them
// than the link's own folder is deep. Links are only ever created in real folders (never
// through a link, see open_folder), so the link's folder is exactly as deep as its path
// says; what follows the ".." only descends, and any link met on the way obeys this same
// rule. A ".." after a name is refused even where it would stay inside: the name could be a
// link to a deeper folder, and ".." would then climb from there.
Result<void> check_link_target(const Components& link, std::string_view name,
                               std::string_view target) {
  const std::string shown = std::string(name) + " -> " + std::string(target);
  if (target.starts_with('/')) return extraction_failure("Link target is absolute: " + shown);
  std::size_t climbs = 0;
  bool descended = false;
  for (const auto& part : std::filesystem::path(target)) {
    const std::string text = part.string();
    if (text == "..") {
      if (descended) return extraction_failure("Link target leaves the folder: " + shown);
      ++climbs;
    } else if (!text.empty() && text != ".") {
      descended = true;
    }
  }
  if (climbs + 1 > link.size())
    return extraction_failure("Link target leaves the folder: " + shown);
  return ok_result();
}

// The folder made of the first `depth` components below `root`, opened without following
// links. With `create`, a missing folder is made, and anything else standing in the way (a
// symbolic link, a file) is removed and a folder put in its place: nothing is ever written
// through a link, whether the archive brought it or an earlier setup left it.
Result<FileDescriptor> open_folder(int root, const Components& components, std::size_t depth,
                                   bool create) {
  FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return step_failure(".", errno);
  std::string walked;
  for (std::size_t i = 0; i < depth; ++i) {
    const std::string& part = components[i];
    walked += (walked.empty() ? "" : "/") + part;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor next(::openat(current.get(), part.c_str(), kFlags));
    if (!next.valid() && create) {
      const int error = errno;
      // ELOOP: a symbolic link; ENOTDIR: a file.
      if (error == ELOOP || error == ENOTDIR) {
        if (::unlinkat(current.get(), part.c_str(), 0) != 0) return step_failure(walked, errno);
      } else if (error != ENOENT) {
        return step_failure(walked, error);
      }
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0) return step_failure(walked, errno);
      next = FileDescriptor(::openat(current.get(), part.c_str(), kFlags));
    }
    if (!next.valid()) return step_failure(walked, errno);
    current = std::move(next);
  }
  return current;
}

// Clears the place of `name` in `folder` for a new entry: a file or link there is removed
// (a running executable included), as is an empty folder.
Result<void> clear_place(int folder, const std::string& name, std::string_view shown) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return ok_result();
  if (errno == EISDIR && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) return ok_result();
  return step_failure(shown, errno);
}

// Read, write and execute bits for the owner; read and execute for the others, whatever
// the archive says (no write for group or others, no set-user-id, set-group-id or sticky bit).
constexpr mode_t kModeMask = 0755;

// What an unpacking has used of its limits so far, and the folders whose entries it changed
// (by their components below the root), to be flushed to disk at the end.
struct Budget {
  ExtractionLimits limits;
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
  std::set<Components> folders{Components{}};
};

Result<void> write_file(archive* reader, archive_entry* entry, int folder, const std::string& name,
                        std::string_view shown, Budget& budget) {
  if (auto cleared = clear_place(folder, name, shown); !cleared) return cleared;
  FileDescriptor file(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return step_failure(shown, errno);
  la_int64_t position = 0;
  for (;;) {
    const void* buffer = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &buffer, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return reader_failure(reader);
    if (size > budget.limits.bytes - budget.bytes) {
      return extraction_failure("the archive unpacks to more than " +
                                std::to_string(budget.limits.bytes) + " bytes");
    }
    budget.bytes += size;
    // A sparse entry skips its holes.
    if (offset != position && ::lseek(file.get(), offset, SEEK_SET) < 0) {
      return step_failure(shown, errno);
    }
    auto written = write_all(file.get(), std::string_view(static_cast<const char*>(buffer), size));
    if (!written) return extraction_failure(std::string(shown) + ": " + written.error());
    position = offset + static_cast<la_int64_t>(size);
  }
  if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > position &&
      ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
    return step_failure(shown, errno);
  }
  if (::fchmod(file.get(), archive_entry_perm(entry) & kModeMask) != 0) {
    return step_failure(shown, errno);
  }
  // On disk before the unpacked folder is moved into place, so a crash after the move
  // never finds a file cut short in an install that looks complete.
  if (::fsync(file.get()) != 0) return step_failure(shown, errno);
  if (file.close_now() != 0) return step_failure(shown, errno);
  return ok_result();
}

// One entry below `root`. Entries naming the folder itself are passed over: the folder's
// own mode is never the archive's to set.
Result<void> extract_entry(archive* reader, archive_entry* entry, int root, Budget& budget) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string shown = raw_name != nullptr ? raw_name : "";
  auto components = entry_components(shown);
  if (!components) return components.err();
  if (components->empty()) return ok_result();
  const std::string& name = components->back();
  const std::size_t depth = components->size() - 1;
  // Every folder on the way may have gained an entry (a folder made, a link replaced).
  for (std::size_t i = 0; i <= components->size(); ++i) {
    budget.folders.emplace(components->begin(), components->begin() + static_cast<long>(i));
  }

  // A hard link names an earlier entry by its path from the top of the archive.
  if (const char* linked = archive_entry_hardlink(entry); linked != nullptr) {
    const std::string shown_link = shown + " -> " + linked;
    if (std::string_view(linked).starts_with('/')) {
      return extraction_failure("Link target is absolute: " + shown_link);
    }
    auto target = entry_components(linked);
    if (!target) return extraction_failure("Link target leaves the folder: " + shown_link);
    if (target->empty()) return step_failure(shown_link, EPERM);
    if (*target == *components) return ok_result();
    auto target_folder = open_folder(root, *target, target->size() - 1, false);
    if (!target_folder) return target_folder.err();
    auto folder = open_folder(root, *components, depth, true);
    if (!folder) return folder.err();
    if (auto cleared = clear_place(folder->get(), name, shown); !cleared) return cleared;
    // No AT_SYMLINK_FOLLOW: a link to a symbolic link is a second name of that link.
    if (::linkat(target_folder->get(), target->back().c_str(), folder->get(), name.c_str(), 0) !=
        0) {
      return step_failure(shown_link, errno);
    }
    return ok_result();
  }

  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: {
      auto folder = open_folder(root, *components, components->size(), true);
      if (!folder) return folder.err();
      // The owner keeps full access, so that a later setup can unpack over it.
      if (::fchmod(folder->get(), (archive_entry_perm(entry) & kModeMask) | S_IRWXU) != 0) {
        return step_failure(shown, errno);
      }
      return ok_result();
    }
    case AE_IFREG: {
      auto folder = open_folder(root, *components, depth, true);
      if (!folder) return folder.err();
      return write_file(reader, entry, folder->get(), name, shown, budget);
    }
    case AE_IFLNK: {
      const char* raw_target = archive_entry_symlink(entry);
      const std::string target = raw_target != nullptr ? raw_target : "";
      if (auto checked = check_link_target(*components, shown, target); !checked) return checked;
      auto folder = open_folder(root, *components, depth, true);
      if (!folder) return folder.err();
      if (auto cleared = clear_place(folder->get(), name, shown); !cleared) return cleared;
      if (::symlinkat(target.c_str(), folder->get(), name.c_str()) != 0) {
        return step_failure(shown, errno);
      }
      return ok_result();
    }
    default:
      // Devices, pipes and sockets have no place in the engine folder.
      return ok_result();
  }
}

// Flushes the entries of every folder the unpacking changed, so that what the folders list
// is on disk before the whole is moved into place. A folder no longer there (an entry
// replaced it by a file or link) has nothing left to flush.
Result<void> sync_folders(int root, const std::set<Components>& folders) {
  for (const auto& folder : folders) {
    auto opened = open_folder(root, folder, folder.size(), false);
    if (!opened) continue;
    if (::fsync(opened->get()) != 0) {
      return step_failure(folder.empty() ? "." : folder.back(), errno);
    }
  }
  return ok_result();
}

}  // namespace

Result<void> extract_engine_archive(const std::filesystem::path& archive_path,
                                    const std::filesystem::path& destination,
                                    const ExtractionLimits& limits, const std::stop_token& stop) {
  auto file = open_regular_file(archive_path);
  if (!file) return file.err();

  std::unique_ptr<archive, ArchiveReadFree> reader(archive_read_new());
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_all(reader.get());
  if (archive_read_open_fd(reader.get(), file->get(), 65536) != ARCHIVE_OK) {
    const char* text = archive_error_string(reader.get());
    return fail(text != nullptr ? text : "unrecognized archive format");
  }

  // Every entry is placed relative to this descriptor, never through the working directory
  // (shared by all threads) or a path the system would resolve through links.
  const FileDescriptor root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return system_error(errno);

  Budget budget{limits};
  for (;;) {
    // The application is exiting: what was unpacked so far stays, unflushed and unfinished.
    if (stop.stop_requested()) return extraction_failure(kExtractionStoppedText);
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return reader_failure(reader.get());
    if (++budget.entries > limits.entries) {
      return extraction_failure("the archive holds more than " + std::to_string(limits.entries) +
                                " entries");
    }
    if (auto extracted = extract_entry(reader.get(), entry, root.get(), budget); !extracted) {
      return extracted;
    }
  }
  return sync_folders(root.get(), budget.folders);
}

}  // namespace quorvane

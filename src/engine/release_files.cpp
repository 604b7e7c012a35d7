#include "engine/release_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/hex.h"
#include "common/whitespace.h"

namespace quorvane {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string system_text(int error) {
  return std::strerror(error);
}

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
  const FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(system_text(errno));
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 is not available");
  }
  std::vector<unsigned char> block(65536);
  for (;;) {
    const ssize_t got = ::read(file.fd, block.data(), block.size());
    if (got < 0) return fail(system_text(errno));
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

Error extraction_error(archive* a) {
  const char* text = archive_error_string(a);
  return fail(std::string(kExtractionFailed) + (text != nullptr ? text : "unknown error"));
}

// libarchive's own texts for the two refusals checked here.
Result<void> check_entry_path(std::string_view name) {
  if (name.starts_with('/')) return fail(std::string(kExtractionFailed) + "Path is absolute");
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") {
      return fail(std::string(kExtractionFailed) + "Path contains '..'");
    }
    start = end + 1;
  }
  return ok_result();
}

Result<void> copy_entry_data(archive* reader, archive* writer) {
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &buffer, &size, &offset);
    if (status == ARCHIVE_EOF) return ok_result();
    if (status < ARCHIVE_WARN) return extraction_error(reader);
    if (archive_write_data_block(writer, buffer, size, offset) < ARCHIVE_WARN) {
      return extraction_error(writer);
    }
  }
}

}  // namespace

Result<void> extract_engine_archive(const std::filesystem::path& archive_path,
                                    const std::filesystem::path& destination) {
  const FdCloser file{::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(system_text(errno));

  std::unique_ptr<archive, ArchiveReadFree> reader(archive_read_new());
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_all(reader.get());
  if (archive_read_open_fd(reader.get(), file.fd, 65536) != ARCHIVE_OK) {
    const char* text = archive_error_string(reader.get());
    return fail(text != nullptr ? text : "unrecognized archive format");
  }

  // Entries are written under the destination's real path. libarchive resolves relative
  // names against the working directory, which is shared by every thread, so each name is
  // prefixed instead; that rules out its absolute-path refusal (every prefixed name is
  // absolute), which check_entry_path does on the entry's own name. The ".." and symlink
  // checks stay libarchive's: the real path has neither.
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(destination, error);
  if (error) return fail(error.message());

  std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(writer.get());

  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return extraction_error(reader.get());

    const auto type = archive_entry_filetype(entry);
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    // A symbolic link would be created even when it points outside; special files have no
    // place in the engine folder.
    if (type != AE_IFREG && type != AE_IFDIR) {
      (void)archive_read_data_skip(reader.get());
      continue;
    }
    if (auto checked = check_entry_path(name); !checked) return checked;
    archive_entry_set_pathname(entry, (root / name).c_str());
    // Read, write and execute bits only: a set-user-id engine run by root would hand out
    // root to whoever replaced the file.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // A hard link to an earlier entry is a regular file with a link target.
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      if (auto checked = check_entry_path(link); !checked) return checked;
      archive_entry_set_hardlink(entry, (root / link).c_str());
    }

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return extraction_error(writer.get());
    }
    if (auto copied = copy_entry_data(reader.get(), writer.get()); !copied) return copied;
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return extraction_error(writer.get());
    }
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return extraction_error(writer.get());
  return ok_result();
}

}  // namespace quorvane

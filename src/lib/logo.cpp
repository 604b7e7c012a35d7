#include "lib/logo.h"

#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/ids.h"
#include "db/statements.h"
#include "lib/states.h"
#include "common/utf8.h"

namespace quorvane {

namespace {

std::string system_text(int error) {
  return std::generic_category().message(error);
}

// One file descriptor, closed when the owner goes.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  // The system would stop at an embedded NUL and open a different file than the one named.
  if (path.find('\0') != std::string::npos) return fail(system_text(EINVAL));
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return fail(system_text(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(system_text(errno));
  std::vector<std::uint8_t> bytes;
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

Result<void> write_whole_file(const std::filesystem::path& path,
                              std::span<const std::uint8_t> bytes) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd < 0) return fail(system_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(std::exchange(file.fd, -1)) != 0) return fail(system_text(errno));
  return ok_result();
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

}  // namespace

Result<std::filesystem::path> resolve_logo_path(ShellHost& host) {
  auto dir = host.app_data_dir();
  if (!dir) return dir.err();
  return *dir / "logo.bin";
}

bool is_supported_logo_image(std::span<const std::uint8_t> bytes) {
  // stb_image reads more formats than the PDF writer embeds; only PNG and JPEG are logos.
  const bool png = starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
  const bool jpeg = starts_with(bytes, {0xFF, 0xD8, 0xFF});
  if (!png && !jpeg) return false;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                            &channels, 0),
      stbi_image_free);
  return pixels != nullptr && width > 0 && height > 0;
}

std::optional<std::string> logo_file_name(std::string_view path) {
  std::string_view last;
  bool found = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      found = true;
    }
    start = end + 1;
  }
  if (!found || last == "..") return std::nullopt;
  return decode_lossy_utf8(last);
}

Result<SettingsView> set_logo(ShellHost& host, DbState& state, CredentialStore& keychain,
                              std::string_view path) {
  auto bytes = read_whole_file(std::string(path));
  if (!bytes) return fail("Could not read that file: " + bytes.error());
  if (!is_supported_logo_image(*bytes)) return fail(std::string(kUnsupportedImageText));
  auto logo_path = resolve_logo_path(host);
  if (!logo_path) return logo_path.err();
  auto written = write_whole_file(*logo_path, *bytes);
  if (!written) return fail("Could not save the logo: " + written.error());
  const auto file_name = logo_file_name(path);

  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  auto step = upsert_setting(db, "has_logo", "true");
  if (!step) return step.err();
  step = file_name ? upsert_setting(db, "logo_filename", *file_name)
                   : delete_setting(db, "logo_filename");
  if (!step) return step.err();
  step = delete_setting(db, "logo_reset_at");
  if (!step) return step.err();
  return load_settings_view(db, keychain);
}

Result<SettingsView> reset_logo(ShellHost& host, DbState& state, CredentialStore& keychain) {
  auto logo_path = resolve_logo_path(host);
  if (!logo_path) return logo_path.err();
  std::error_code ignored;
  std::filesystem::remove(*logo_path, ignored);

  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  auto step = delete_setting(db, "has_logo");
  if (!step) return step.err();
  step = delete_setting(db, "logo_filename");
  if (!step) return step.err();
  step = upsert_setting(db, "logo_reset_at", now_timestamp());
  if (!step) return step.err();
  return load_settings_view(db, keychain);
}

}  // namespace quorvane

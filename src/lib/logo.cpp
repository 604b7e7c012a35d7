#include "lib/logo.h"

#include <stb_image.h>

#include <algorithm>
#include <memory>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "db/statements.h"
#include "lib/states.h"

namespace quorvane {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// The logo's file and its settings rows change together under this lock, which every
// process on the data folder takes (`--data-dir` runs are not single-instance): otherwise a
// set in one and a reset in another could interleave and leave has_logo set with no file,
// and every export would then leave the logo out without a word. Held from before the file
// step until the settings view is read.
Result<FileLock> lock_logo(const std::filesystem::path& logo_path) {
  return FileLock::acquire(logo_path.parent_path() / kLogoLockName, kLogoLockWait);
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
  // The header's size first: decoding a 16,000 × 16,000 image takes gigabytes and seconds,
  // for a logo printed a few centimetres tall.
  if (stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                            &channels) == 0 ||
      width > kMaxLogoSide || height > kMaxLogoSide) {
    return false;
  }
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
  auto bytes = read_regular_file(std::filesystem::path(std::string(path)), kMaxLogoFileBytes);
  if (!bytes) return fail("Could not read that file: " + bytes.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (!is_supported_logo_image({data, bytes->size()})) {
    return fail(std::string(kUnsupportedImageText));
  }
  auto logo_path = resolve_logo_path(host);
  if (!logo_path) return logo_path.err();
  auto changing = lock_logo(*logo_path);
  if (!changing) return fail("Could not save the logo: " + changing.error());
  // Whole or not at all: a full disk or a crash never leaves a cut logo behind has_logo.
  auto written = write_file_atomically(*logo_path, *bytes);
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
  auto changing = lock_logo(*logo_path);
  if (!changing) return fail("Could not remove the logo: " + changing.error());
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

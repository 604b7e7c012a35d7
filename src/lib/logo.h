// The user's logo for exported PDFs: the file "logo.bin" in the application data directory
// and the settings rows has_logo, logo_filename and logo_reset_at.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "lib/settings.h"
#include "lib/shell_host.h"

namespace quorvane {

class DbState;

inline constexpr std::string_view kUnsupportedImageText =
    "That file doesn't look like a supported image (PNG or JPEG). Try a different file.";

// The lock file beside "logo.bin" that set_logo and reset_logo hold while they change the
// file and its settings, and how long one waits for another process's change.
inline constexpr std::string_view kLogoLockName = "logo.lock";
inline constexpr std::chrono::seconds kLogoLockWait{60};

// The largest width or height a logo may declare, in pixels.
inline constexpr int kMaxLogoSide = 8192;
// The largest file set_logo reads.
inline constexpr std::size_t kMaxLogoFileBytes = 256u << 20;

// The application data directory (resolved afresh) joined with "logo.bin"; the resolver's
// text when it cannot be resolved. Neither creates the directory nor looks at the file.
// Any thread.
Result<std::filesystem::path> resolve_logo_path(ShellHost& host);

// True when the bytes are a PNG or JPEG file whose header declares at most kMaxLogoSide
// pixels on each side and that decodes completely (an image declared larger is refused
// before it is decoded). Pure; thread-safe.
bool is_supported_logo_image(std::span<const std::uint8_t> bytes);

// The last component of `path` as text (invalid UTF-8 bytes as U+FFFD); nullopt when the path
// has no last component naming a file ("", "/", ".", a path ending in ".."). Pure.
std::optional<std::string> logo_file_name(std::string_view path);

// Reads the regular file at `path` (never blocking: a FIFO, a device or a directory is
// refused before a byte is read), checks it is a PNG or JPEG image, replaces "logo.bin"
// with its bytes unchanged, whole (temporary file, then rename), then under the DbState lock
// sets has_logo, sets (or deletes) logo_filename, deletes logo_reset_at, and answers the
// settings view. The file step and the settings steps run under the logo lock
// (kLogoLockName), so a set or reset in another process comes wholly before or after.
// Errors: "Could not read that file: " + the reason (the system's text, "Is a directory",
// "not a regular file", "file too large" past kMaxLogoFileBytes); kUnsupportedImageText
// (nothing changed); the resolver's text; "Could not save the logo: " + the system's text
// or the logo lock's error (the old logo.bin unchanged); kPoisonedLockText or a database error
// (logo.bin is already replaced then).
Result<SettingsView> set_logo(ShellHost& host, DbState& state, CredentialStore& keychain,
                              std::string_view path);

// Under the logo lock: removes "logo.bin" (every error ignored), then under the DbState lock
// deletes has_logo and logo_filename, sets logo_reset_at to now, and answers the settings
// view. Errors: the resolver's text; "Could not remove the logo: " + the logo lock's error
// (nothing changed); kPoisonedLockText or a database error.
Result<SettingsView> reset_logo(ShellHost& host, DbState& state, CredentialStore& keychain);

}  // namespace quorvane

// The user's logo for exported PDFs: the file "logo.bin" in the application data directory
// and the settings rows has_logo, logo_filename and logo_reset_at.
#pragma once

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

// The application data directory (resolved afresh) joined with "logo.bin"; the resolver's
// text when it cannot be resolved. Neither creates the directory nor looks at the file.
// Any thread.
Result<std::filesystem::path> resolve_logo_path(ShellHost& host);

// True when the bytes are a PNG or JPEG file that decodes completely. Pure; thread-safe.
bool is_supported_logo_image(std::span<const std::uint8_t> bytes);

// The last component of `path` as text (invalid UTF-8 bytes as U+FFFD); nullopt when the path
// has no last component naming a file ("", "/", ".", a path ending in ".."). Pure.
std::optional<std::string> logo_file_name(std::string_view path);

// Reads the file at `path`, checks it is a PNG or JPEG image, writes its bytes unchanged to
// "logo.bin", then under the DbState lock sets has_logo, sets (or deletes) logo_filename,
// deletes logo_reset_at, and answers the settings view.
// Errors: "Could not read that file: " + the system's text; kUnsupportedImageText (nothing
// changed); the resolver's text; "Could not save the logo: " + the system's text;
// kPoisonedLockText or a database error (logo.bin is already replaced then).
Result<SettingsView> set_logo(ShellHost& host, DbState& state, CredentialStore& keychain,
                              std::string_view path);

// Removes "logo.bin" (every error ignored), then under the lock deletes has_logo and
// logo_filename, sets logo_reset_at to now, and answers the settings view.
// Errors: the resolver's text; kPoisonedLockText or a database error.
Result<SettingsView> reset_logo(ShellHost& host, DbState& state, CredentialStore& keychain);

}  // namespace quorvane

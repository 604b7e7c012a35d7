// The application's own URI scheme: the page and its files, served from memory.
//
// The window loads "quorvane://app/index.html"; every file of the interface is answered from
// the embedded table under its path with its content type. Nothing is read from disk and no
// network port is opened. The scheme is registered as secure, so the page is a secure
// context like a page served over HTTPS.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "lib/embedded_assets.h"

namespace quorvane {

// The scheme and the one host the page is served from.
inline constexpr std::string_view kAppScheme = "quorvane";
inline constexpr std::string_view kAppHost = "app";
// The address the window opens.
inline constexpr const char* kAppPageUri = "quorvane://app/index.html";

// Looks a file up by its path ("/index.html", "/assets/x.js"); nullopt when there is none.
// Called on the main thread.
using FileLookup = std::function<std::optional<EmbeddedAsset>(std::string_view path)>;

// Registers the scheme on `context` (once per context), answering each request with
// `lookup`'s file, a 404 for an unknown path and a 403 for any other host. Main thread.
void register_app_scheme(WebKitWebContext* context, FileLookup lookup);

// True when `uri` is an address of the application's page origin (quorvane://app/...).
// Any thread.
bool is_app_uri(std::string_view uri);

}  // namespace quorvane

// The connection test of a cloud provider's API key (the settings dialog's second test
// button): one model-list request with the typed key, or with the saved one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/model_http.h"
#include "credentials/credential_store.h"
#include "lib/results.h"

namespace quorvane {

// Checks a key of `provider` ("anthropic", "openai" or "google", exactly). The key is
// `api_key` without its surrounding Unicode white space when anything remains, else the saved
// key of the provider's account as saved; a typed key is never saved. One GET of the
// provider's model list at `base_override` (scheme and host; empty: the public endpoint),
// whose body is never read. Never an error; the details:
//   "Unknown provider: <provider>"            (nothing else happens)
//   "No API key saved yet."                   (no typed key and none saved)
//   "builder error"                           (the client cannot be made)
//   "Network error: <the HTTP client's text>" (not sent, no head, the 120 s limit)
//   "API key is valid."                       (ok: status 200 exactly)
//   "Invalid API key."                        (401; and 400 for Google)
//   "This API key lacks permission."          (403; Google: "Invalid API key.")
//   "Unexpected response from <Anthropic|OpenAI|Google> (HTTP <code>)."  (any other)
// Takes no lock. Worker threads.
TestResult test_cloud(CredentialStore& keychain, std::string_view provider,
                      const std::optional<std::string>& api_key, std::string_view base_override,
                      const ModelHttpOptions& options = {});

}  // namespace quorvane

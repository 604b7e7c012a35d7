#include "lib/connection_tests.h"

#include <string>

#include "lib/settings.h"
#include "rag/ollama_client.h"

namespace quorvane {

Result<TestResult> test_ollama(DbState& state, CredentialStore& keychain, std::stop_token stop) {
  SettingsView settings;
  {
    auto lock = state.lock();
    if (!lock) return lock.err();
    settings = load_settings_view(lock->db(), keychain);
  }
  const std::string& url = settings.ollama_url;
  if (!ping_ollama(url, stop)) {
    return TestResult{false, "No Ollama server at " + url + ". Start it with `ollama serve`."};
  }
  auto embedding = embed_text(url, settings.embed_model, "ping", stop);
  if (!embedding) {
    return TestResult{false, "Server up, but embedding failed (" + embedding.error() +
                                 "). Run `ollama pull " + settings.embed_model + "`."};
  }
  return TestResult{
      true, "Connected. Models ready: " + settings.gen_model + " + " + settings.embed_model + "."};
}

}  // namespace quorvane

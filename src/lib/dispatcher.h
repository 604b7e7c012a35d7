// The command dispatcher: matches a page command by name, reads its arguments and shared
// states, and runs it synchronously (main thread) or as a task of the asynchronous run time.
//
// Texts the page receives from here (besides each command's own errors):
//   "Command <name> not found"
//   "invalid args `<key>` for command `<name>`: command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: <the JSON reader's text>" (a wrong type, or
//    a payload that is not one valid JSON text: every key read fails with the parse error)
//   "state not managed for field `state` on command `<name>`. You must call `.manage()`
//    before using this command"
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "credentials/credential_store.h"
#include "lib/shell_host.h"

namespace quorvane {

class DbState;
class EngineState;

// What every command may use: the application (its shell) and the registered states.
struct CommandEnvironment {
  ShellHost* host = nullptr;
  CredentialStore* keychain = nullptr;
  DbState* db = nullptr;          // null until registered
  EngineState* engine = nullptr;  // null until registered
  // Set when the application is exiting: long waits (network transfers) poll it and give up.
  std::stop_token stop;
  // Endpoint overrides of AppOptions (empty: the public endpoints).
  std::string cloud_base;
  std::string release_base;
};

// One call as a command body sees it: its name, its arguments and the states.
class CommandCall {
 public:
  CommandCall(std::string name, const std::string& args_json, CommandEnvironment environment);

  const std::string& name() const { return name_; }
  ShellHost& host() const { return *environment_.host; }
  CredentialStore& keychain() const { return *environment_.keychain; }
  // Stop requested when the application exits; pass it to every network transfer.
  std::stop_token stop_token() const { return environment_.stop; }
  const std::string& cloud_base() const { return environment_.cloud_base; }
  const std::string& release_base() const { return environment_.release_base; }

  // The registered states; the "state not managed" text when not registered.
  Result<DbState*> state() const;
  Result<EngineState*> engine_state() const;

  // A required argument: the missing-key text when absent (or when the payload is empty or
  // no object), the invalid-args text with the reader's detail for a wrong type or for a
  // payload that is not valid JSON.
  template <class T>
  Result<T> required(std::string_view key) const {
    return required_with<T>(key, [](const JsonValue& v) { return read_as<T>(v); });
  }
  template <class T, class Reader>
  Result<T> required_with(std::string_view key, Reader&& reader) const {
    auto value = find(key);
    if (!value) return value.err();
    if (*value == nullptr) return missing_key(key);
    Result<T> read = reader(**value);
    if (!read) return invalid_args(key, read.error());
    return read;
  }

  // An optional argument: absent or null gives nullopt; a wrong type fails as above.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto value = find(key);
    if (!value) return value.err();
    if (*value == nullptr) return std::optional<T>();
    auto read = read_as<std::optional<T>>(**value);
    if (!read) return invalid_args(key, read.error());
    return read;
  }

 private:
  // The argument's value, nullptr when absent; an error for a repeated key.
  Result<const JsonValue*> find(std::string_view key) const;
  Error missing_key(std::string_view key) const;
  Error invalid_args(std::string_view key, std::string_view detail) const;
  Error state_not_managed(std::string_view field) const;

  std::string name_;
  std::optional<JsonValue> args_;          // nullopt when the payload was not a JSON object
  std::optional<std::string> args_error_;  // the reader's text when it was not JSON at all
  CommandEnvironment environment_;
};

// A command body: its JSON result, or its error text.
using CommandBody = std::function<Result<Json>(CommandCall&)>;

struct CommandSpec {
  std::string_view name;
  bool asynchronous;
  CommandBody body;
};

// The command called `name` (exact, case-sensitive match), or null when there is none.
const CommandSpec* find_command(std::string_view name);

// Runs a body and answers `reply(ok, text)` exactly once: the result's compact JSON text, or
// the error text. An exception escaping the body is answered as an error (locks it held
// are poisoned on the way out). Any thread.
void run_command(const CommandSpec& spec, CommandCall& call,
                 const std::function<void(bool, std::string)>& reply);

// "Command <name> not found"
std::string command_not_found_text(std::string_view name);

// "invalid args `<key>` for command `<command>`: <detail>", the text of every argument that
// cannot be used, the shell's own commands' included.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail);

}  // namespace quorvane

#include "lib/dispatcher.h"

#include <array>
#include <exception>

#include "lib/commands.h"
#include "lib/logo.h"
#include "lib/settings.h"
#include "lib/states.h"

namespace quorvane {

CommandCall::CommandCall(std::string name, const std::string& args_json,
                         CommandEnvironment environment)
    : name_(std::move(name)), environment_(environment) {
  auto parsed = parse_json(args_json);
  if (parsed && parsed->is_object()) args_ = std::move(*parsed);
}

Result<DbState*> CommandCall::state() const {
  if (environment_.db == nullptr) return state_not_managed("state");
  return environment_.db;
}

Result<EngineState*> CommandCall::engine_state() const {
  if (environment_.engine == nullptr) return state_not_managed("engineState");
  return environment_.engine;
}

Result<const JsonValue*> CommandCall::find(std::string_view key) const {
  if (!args_) return static_cast<const JsonValue*>(nullptr);
  auto reader = ObjectReader::of(*args_);
  if (!reader) return static_cast<const JsonValue*>(nullptr);
  auto found = reader->find(key);
  if (!found) return invalid_args(key, found.error());
  return *found;
}

Error CommandCall::missing_key(std::string_view key) const {
  return invalid_args(key, "command " + name_ + " missing required key " + std::string(key));
}

Error CommandCall::invalid_args(std::string_view key, std::string_view detail) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + name_ +
              "`: " + std::string(detail));
}

Error CommandCall::state_not_managed(std::string_view field) const {
  return fail("state not managed for field `" + std::string(field) + "` on command `" + name_ +
              "`. You must call `.manage()` before using this command");
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

template <class T>
Result<Json> as_json(Result<T> result) {
  if (!result) return result.err();
  return Json(to_json(*result));
}

Result<Json> as_json(Result<void> result) {
  if (!result) return result.err();
  return Json(nullptr);
}

Result<Json> as_json(Result<SettingsView> result) {
  if (!result) return result.err();
  return serialize_settings_view(*result);
}

// Reads the states and keys in the order the command declares them, then runs the body.
const std::array<CommandSpec, 11>& command_table() {
  static const std::array<CommandSpec, 11> table = {{
      {"list_matters", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         return as_json(list_matters(**state));
       }},
      {"create_matter", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto name = call.required<std::string>("name");
         if (!name) return name.err();
         return as_json(create_matter(**state, *name));
       }},
      {"list_documents", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto matter_id = call.required<std::string>("matterId");
         if (!matter_id) return matter_id.err();
         return as_json(list_documents(**state, *matter_id));
       }},
      {"delete_document", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto document_id = call.required<std::string>("documentId");
         if (!document_id) return document_id.err();
         return as_json(delete_document(**state, *document_id));
       }},
      {"delete_matter", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto matter_id = call.required<std::string>("matterId");
         if (!matter_id) return matter_id.err();
         return as_json(delete_matter(**state, *matter_id));
       }},
      {"list_messages", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto matter_id = call.required<std::string>("matterId");
         if (!matter_id) return matter_id.err();
         return as_json(list_messages(**state, *matter_id));
       }},
      {"get_settings", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         return as_json(get_settings(**state, call.keychain()));
       }},
      {"set_logo", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto path = call.required<std::string>("path");
         if (!path) return path.err();
         return as_json(set_logo(call.host(), **state, call.keychain(), *path));
       }},
      {"reset_logo", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         return as_json(reset_logo(call.host(), **state, call.keychain()));
       }},
      {"list_audit_log", false,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto limit = call.optional<std::int64_t>("limit");
         if (!limit) return limit.err();
         return as_json(list_audit_log(**state, *limit));
       }},
      {"save_settings", true,
       [](CommandCall& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto input = call.required_with<SaveSettingsInput>("input", read_save_settings_input);
         if (!input) return input.err();
         return as_json(save_settings(**state, call.keychain(), *input));
       }},
  }};
  return table;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void run_command(const CommandSpec& spec, CommandCall& call,
                 const std::function<void(bool, std::string)>& reply) {
  std::optional<Result<std::string>> outcome;
  try {
    Result<Json> result = spec.body(call);
    if (result) {
      outcome = to_json_text(*result);
    } else {
      outcome = Result<std::string>(result.err());
    }
  } catch (const std::exception& e) {
    outcome = Result<std::string>(
        fail("The command " + call.name() + " stopped unexpectedly: " + e.what()));
  } catch (...) {
    outcome = Result<std::string>(fail("The command " + call.name() + " stopped unexpectedly"));
  }
  // The shell's reply channel is not the command's business: whatever it throws stays here,
  // so a worker thread never dies of it.
  try {
    if (*outcome) {
      reply(true, std::move(**outcome));
    } else {
      reply(false, outcome->error());
    }
  } catch (...) {
  }
}

}  // namespace quorvane

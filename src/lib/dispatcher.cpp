/*
 * Maps command names from the shell to bodies and runs them. CommandCall holds the name, the
 * parsed JSON arguments or the parse error, and the environment's state pointers. command_table
 * pairs each name with a flag and a body; small wrappers in it read the states and arguments in a
 * fixed order and turn each result into Json. run_command runs a body, turns any escaped exception
 * into error text, and hands the outcome to the reply callback. Because every read returns at its
 * first failure, a call with several problems reports whichever is read first.
 */
#include "lib/dispatcher.h"

#include <exception>
#include <vector>

#include "lib/ask.h"
#include "lib/commands.h"
#include "lib/connection_tests.h"
#include "lib/document_view.h"
#include "lib/engine_commands.h"
#include "lib/export_command.h"
#include "lib/import.h"
#include "lib/logo.h"
#include "lib/reindex.h"
#include "lib/settings.h"
#include "lib/states.h"

namespace quorvane {

CommandCall::CommandCall(std::string name, const std::string& args_json,
                         CommandEnvironment environment)
    : name_(std::move(name)), environment_(environment) {
  // No payload at all reads as no keys; a payload that is not JSON fails every argument read
  // with the reader's text, so a broken call is never run as one without arguments.
  if (args_json.empty()) return;
  auto parsed = parse_json(args_json);
  if (!parsed) {
    args_error_ = parsed.error();
  } else if (parsed->is_object()) {
    args_ = std::move(*parsed);
  }
}

// The error names the field "state", the name the error text uses for the database state.
Result<DbState*> CommandCall::state() const {
  if (environment_.db == nullptr) return state_not_managed("state");
  return environment_.db;
}

Result<EngineState*> CommandCall::engine_state() const {
  if (environment_.engine == nullptr) return state_not_managed("engineState");
  return environment_.engine;
}

// Three outcomes. A parse error fails every key with the parser's text. Absent arguments give a
// null pointer, meaning the key is absent. A reader error for the key is reported under that key.
Result<const JsonValue*> CommandCall::find(std::string_view key) const {
  if (args_error_) return invalid_args(key, *args_error_);
  if (!args_) return static_cast<const JsonValue*>(nullptr);
  auto reader = ObjectReader::of(*args_);
  if (!reader) return static_cast<const JsonValue*>(nullptr);
  auto found = reader->find(key);
  if (!found) return invalid_args(key, found.error());
  return *found;
}

// Worked text: create_matter without "name" gives "invalid args `name` for command
// `create_matter`: command create_matter missing required key name".
Error CommandCall::missing_key(std::string_view key) const {
  return invalid_args(key, "command " + name_ + " missing required key " + std::string(key));
}

Error CommandCall::invalid_args(std::string_view key, std::string_view detail) const {
  return fail(invalid_args_text(name_, key, detail));
}

Error CommandCall::state_not_managed(std::string_view field) const {
  return fail("state not managed for field `" + std::string(field) + "` on command `" + name_ +
              "`. You must call `.manage()` before using this command");
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

template <class T>
Result<Json> as_json(const Result<T>& result) {
  if (!result) return result.err();
  return Json(to_json(*result));
}

// These non-template overloads are exact matches, so they win over the template. Void becomes JSON
// null, and the settings view and test result go through their own serializers instead of to_json.
Result<Json> as_json(const Result<void>& result) {
  if (!result) return result.err();
  return Json(nullptr);
}

Result<Json> as_json(const Result<SettingsView>& result) {
  if (!result) return result.err();
  return serialize_settings_view(*result);
}

Result<Json> as_json(const Result<TestResult>& result) {
  if (!result) return result.err();
  return serialize_test_result(*result);
}

// A body that reads `state` and nothing else: body(call, state).
template <class Body>
CommandBody with_state(Body body) {
  // The body is copied into the returned lambda. The state pointer is checked before the body
  // runs, so bodies can take a reference and never see null.
  return [body](CommandCall& call) -> Result<Json> {
    auto state = call.state();
    if (!state) return state.err();
    return as_json(body(call, **state));
  };
}

// A body that reads `state` first, then one required text argument: body(call, state, text).
template <class Body>
CommandBody with_state_and_text(std::string_view key, Body body) {
  // key is kept as a string_view. Every call in the table passes a string literal, which lives for
  // the whole program, so the view never dangles.
  return [key, body](CommandCall& call) -> Result<Json> {
    auto state = call.state();
    if (!state) return state.err();
    // The state is read before the argument, so a call that lacks both reports the unmanaged
    // state.
    auto text = call.required<std::string>(key);
    if (!text) return text.err();
    return as_json(body(call, **state, *text));
  };
}

// A body that reads `state`, then `engineState`: body(call, state, engine).
template <class Body>
CommandBody with_engine_states(Body body) {
  // Unlike the other wrappers, this one does not go through as_json: its bodies return Json
  // themselves.
  return [body](CommandCall& call) -> Result<Json> {
    auto state = call.state();
    if (!state) return state.err();
    auto engine = call.engine_state();
    if (!engine) return engine.err();
    return body(call, **state, **engine);
  };
}

// The commands with the states and keys each reads, in the order it reads them.
const std::vector<CommandSpec>& command_table() {
  using Call = CommandCall;
  // Built once on first use. The order of entries matters only to find_command's linear search,
  // and the names are distinct.
  static const std::vector<CommandSpec> table = {
      {"list_matters", false,
       with_state([](Call&, DbState& state) { return list_matters(state); })},
      {"create_matter", false,
       with_state_and_text("name",
                           [](Call&, DbState& state, const std::string& name) {
                             return create_matter(state, name);
                           })},
      {"list_documents", false,
       with_state_and_text(
           "matterId",
           [](Call&, DbState& state, const std::string& id) { return list_documents(state, id); })},
      {"delete_document", false,
       with_state_and_text("documentId",
                           [](Call&, DbState& state, const std::string& id) {
                             return delete_document(state, id);
                           })},
      {"delete_matter", false,
       with_state_and_text(
           "matterId",
           [](Call&, DbState& state, const std::string& id) { return delete_matter(state, id); })},
      {"list_messages", false,
       with_state_and_text(
           "matterId",
           [](Call&, DbState& state, const std::string& id) { return list_messages(state, id); })},
      {"get_document_view", false,
       with_state_and_text(
           "documentId",
           [](Call& call, DbState& state, const std::string& id) -> Result<DocumentView> {
             // An absent snippet is an empty optional passed on as is; only a value of the wrong
             // type is an error.
             auto snippet = call.optional<std::string>("snippet");
             if (!snippet) return snippet.err();
             return get_document_view(state, id, *snippet);
           })},
      {"get_settings", false,
       with_state([](Call& call, DbState& state) { return get_settings(state, call.keychain()); })},
      {"set_logo", false,
       with_state_and_text("path",
                           [](Call& call, DbState& state, const std::string& path) {
                             return set_logo(call.host(), state, call.keychain(), path);
                           })},
      {"reset_logo", false, with_state([](Call& call, DbState& state) {
         return reset_logo(call.host(), state, call.keychain());
       })},
      {"list_audit_log", false,
       [](Call& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         // An absent limit stays nullopt and becomes 200 inside list_audit_log through
         // audit_log_limit.
         auto limit = call.optional<std::int64_t>("limit");
         if (!limit) return limit.err();
         return as_json(list_audit_log(**state, *limit));
       }},
      {"save_settings", true,
       [](Call& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         // The input object is read by read_save_settings_input, so its own field errors come back
         // as this command's argument error.
         auto input = call.required_with<SaveSettingsInput>("input", read_save_settings_input);
         if (!input) return input.err();
         return as_json(save_settings(**state, call.keychain(), *input));
       }},
      {"ask", true,
       [](Call& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto matter_id = call.required<std::string>("matterId");
         if (!matter_id) return matter_id.err();
         auto question = call.required<std::string>("question");
         if (!question) return question.err();
         auto use_cloud = call.required<bool>("useCloud");
         if (!use_cloud) return use_cloud.err();
         // The cloud base override and the exit token travel together, so every request of the
         // question is redirected and stoppable in the same way.
         auto answered = answer_question(**state, call.keychain(), *matter_id, *question,
                                         *use_cloud, {call.cloud_base(), call.stop_token()});
         if (!answered) return answered.err();
         // The AskResult goes through its own serializer directly rather than through an as_json
         // overload.
         return serialize_ask_result(*answered);
       }},
      {"import_documents", true,
       [](Call& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto matter_id = call.required<std::string>("matterId");
         if (!matter_id) return matter_id.err();
         auto paths = call.required<std::vector<std::string>>("paths");
         if (!paths) return paths.err();
         return as_json(
             import_documents(**state, call.keychain(), *matter_id, *paths, call.stop_token()));
       }},
      {"reindex_document", true,
       with_state_and_text("documentId",
                           [](Call& call, DbState& state, const std::string& id) {
                             return reindex_document(state, call.keychain(), id, call.stop_token());
                           })},
      {"test_ollama", true, with_state([](Call& call, DbState& state) {
         return test_ollama(state, call.keychain(), call.stop_token());
       })},
      {"test_cloud", true,
       [](Call& call) -> Result<Json> {
         // No state is read, so test_cloud works even when no DbState is managed. Only its
         // arguments can make the command fail.
         auto provider = call.required<std::string>("provider");
         if (!provider) return provider.err();
         auto api_key = call.optional<std::string>("apiKey");
         if (!api_key) return api_key.err();
         // test_cloud always answers a TestResult, so it is serialized directly with no error
         // branch.
         return serialize_test_result(test_cloud(call.keychain(), *provider, *api_key,
                                                 call.cloud_base(), call.stop_token()));
       }},
      {"export_matter_pdf", true,
       [](Call& call) -> Result<Json> {
         auto state = call.state();
         if (!state) return state.err();
         auto matter_id = call.required<std::string>("matterId");
         if (!matter_id) return matter_id.err();
         auto dest_path = call.required<std::string>("destPath");
         if (!dest_path) return dest_path.err();
         return as_json(export_matter_pdf(call.host(), **state, *matter_id, *dest_path));
       }},
      {"get_engine_status", true,
       with_engine_states([](Call& call, DbState& db, EngineState& engine) -> Result<Json> {
         // The engine status goes through its own serializer once its error is returned.
         auto status =
             get_engine_status(call.host(), db, call.keychain(), engine, call.stop_token());
         if (!status) return status.err();
         return serialize_engine_status(*status);
       })},
      {"run_engine_setup", true,
       with_engine_states([](Call& call, DbState& db, EngineState& engine) {
         return as_json(run_engine_setup(call.host(), db, call.keychain(), engine,
                                         call.release_base(), call.stop_token()));
       })},
      {"pull_required_models", true, with_state([](Call& call, DbState& state) {
         return pull_required_models(call.host(), state, call.keychain(), call.stop_token());
       })},
  };
  return table;
}

}  // namespace

// An exact-name linear search; nullptr means no command has that name.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void run_command(const CommandSpec& spec, CommandCall& call,
                 const std::function<void(bool, std::string)>& reply) {
  // An optional, so each of the three paths below can set it, and the reply step reads a single
  // value.
  std::optional<Result<std::string>> outcome;
  try {
    Result<Json> result = spec.body(call);
    if (result) {
      // to_json_text can itself fail; that error is replied like a command error.
      outcome = to_json_text(*result);
    } else {
      outcome = Result<std::string>(result.err());
    }
  } catch (const std::exception& e) {
    // The exception's own what() text is appended to a sentence naming the command, so the shell
    // gets an ordinary error reply instead of an unwinding thread.
    outcome = Result<std::string>(
        fail("The command " + call.name() + " stopped unexpectedly: " + e.what()));
  } catch (...) {
    outcome = Result<std::string>(fail("The command " + call.name() + " stopped unexpectedly"));
  }
  // The shell's reply channel is not the command's business: whatever it throws stays here,
  // so a worker thread never dies of it.
  try {
    // Dereferencing is sound here: the try and both catch handlers each assign outcome before
    // control reaches this point.
    if (*outcome) {
      reply(true, std::move(**outcome));
    } else {
      reply(false, outcome->error());
    }
  } catch (...) {
  }
}

}  // namespace quorvane

// The application core as a shell sees it: start-up, command dispatch and exit.
//
// A shell (the GTK window or the test host) creates one App with its ShellHost, calls
// setup() on its main thread once its loop is ready, hands every page command that is not
// one of its own plug-in commands to dispatch(), and calls handle_exit_request() when it is
// about to exit. The App owns the asynchronous run time (a thread pool) on which the
// asynchronous commands run, and the two shared states every command works on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "lib/shell_host.h"

namespace quorvane {

class DbState;
class EngineState;
class CredentialStore;

struct AppOptions {
  // The keychain every secret goes through; null: the system keychain (Secret Service).
  std::shared_ptr<CredentialStore> keychain;
  // Worker threads of the asynchronous run time; 0: a small default.
  std::size_t worker_threads = 0;
  // Replaces the scheme and host of the three cloud services' public endpoints (paths
  // unchanged), e.g. "http://127.0.0.1:8080"; empty: the public endpoints. For tests.
  std::string cloud_base;
  // Replaces the engine release-download base; empty: the public one. For tests.
  std::string release_base;
  // The pause after each failed readiness probe of a started engine. For tests.
  std::chrono::milliseconds engine_probe_pause{200};
};

class App {
 public:
  // Starts the asynchronous run time. `host` must outlive the App.
  explicit App(ShellHost& host, AppOptions options = {});
  // Stops the run time and joins its threads (pending asynchronous commands finish first).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The setup hook: resolves and creates the application data directory, opens (or creates,
  // or migrates) the encrypted database "quorvane.db" there, applies the schema, seeds the
  // demo matters, moves legacy API keys into the keychain, then registers DbState and
  // EngineState. On failure nothing is registered and the fatal text is returned:
  // "failed to resolve app data dir: <error>", "failed to open/migrate encrypted database:
  // <error>", "failed to init schema: <error>" or "failed to seed: <error>"; the shell then
  // reports it and ends the process. Main thread, once.
  Result<void> setup();

  // One page command. args_json: the JSON text of the argument object the page sent.
  // reply(ok, text) is called exactly once: ok → the result's JSON text; !ok → the plain
  // error text (the page's promise is rejected with it as a JSON string). An unknown name
  // gets "Command <name> not found". Synchronous commands reply before dispatch returns, on
  // the calling (main) thread; asynchronous ones reply later from a worker thread, so the
  // shell must marshal the reply to its own main loop before touching the web view.
  // Main thread (the shell serialises calls; two dispatches never overlap).
  using Reply = std::function<void(bool ok, std::string text)>;
  void dispatch(const std::string& command, const std::string& args_json, Reply reply);

  // The shell's exit request: stops the local model server this process started, if any.
  // Never fails. Main thread.
  void handle_exit_request();

  ShellHost& host();
  // The shared states; null before setup() has succeeded. For commands and tests.
  DbState* db_state();
  EngineState* engine_state();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane

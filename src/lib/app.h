// The application core as a shell sees it: start-up, command dispatch and exit.
//
// A shell (the GTK window or the test host) creates one App with its ShellHost, calls
// setup() on its main thread once its loop is ready, hands every page command that is not
// one of its own plug-in commands to dispatch(), and at exit calls handle_exit_request()
// then shutdown(). The App owns the two shared states every command works on, and runs each
// asynchronous command on a thread of its own: a command may block for minutes (a model
// pull, a generation of up to 180 s, a keychain call of up to 60 s) without holding up any
// other, and the exit can leave such a command behind instead of waiting for it. Each such
// thread frees OpenSSL's per-thread state before the App learns that it has ended, so the
// exit never races a command thread's clean-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/closing.h"
#include "common/result.h"
#include "lib/shell_host.h"

namespace quorvane {

class DbState;
class EngineState;
class CredentialStore;

struct AppOptions {
  // The keychain every secret goes through; null: the system keychain (Secret Service).
  std::shared_ptr<CredentialStore> keychain;
  // Replaces the scheme and host of the three cloud services' public endpoints (paths
  // unchanged), e.g. "http://127.0.0.1:8080"; empty: the public endpoints. For tests.
  std::string cloud_base;
  // Replaces the engine release-download base; empty: the public one. For tests.
  std::string release_base;
  // The pause after each failed readiness probe of a started engine. For tests.
  std::chrono::milliseconds engine_probe_pause{200};
};

// The lock file in the data folder that a start holds while it opens, migrates, applies the
// schema and seeds, and how long another start waits for it (a large plain database's
// migration may take minutes).
inline constexpr std::string_view kStartupLockName = "startup.lock";
inline constexpr std::chrono::seconds kStartupLockWait{600};

// How long the exit waits for running asynchronous commands once they are asked to stop.
inline constexpr std::chrono::milliseconds kExitGrace{2000};
// How much longer it waits for the database lock when some are still running.
inline constexpr std::chrono::milliseconds kExitDatabaseWait{1000};

// The answers of work whose matter or document is not (or no longer) stored.
inline constexpr std::string_view kMatterGoneText = "That matter no longer exists.";
inline constexpr std::string_view kDocumentGoneText = "That document no longer exists.";

class App {
 public:
  // `host` must outlive the App.
  explicit App(ShellHost& host, AppOptions options = {});
  // Asks running asynchronous commands to stop and waits for all of them, however long they
  // take. Not after a shutdown() that left commands running (see there).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The setup hook: resolves and creates the application data directory, opens (or creates,
  // or migrates) the encrypted database "quorvane.db" there, applies the schema, seeds the
  // demo matters, moves legacy API keys into the keychain, then registers DbState and
  // EngineState. Everything before the registering runs under the folder's start-up lock
  // (kStartupLockName), so a start in another process on the same folder waits for this one
  // (and this one for it); its errors come behind "failed to open/migrate encrypted
  // database: ", among them "Could not make the folder <dir>: <system text>" when the data
  // directory cannot be made. A database key that must be made is made under the user's key
  // lock (open_encrypted_database), in the directory resolve_default_app_data_dir() gives. On
  // failure nothing is registered and the fatal text is returned: "failed to resolve app data
  // dir: <error>", "failed to open/migrate encrypted database: <error>", "failed to init
  // schema: <error>" or "failed to seed: <error>"; the shell then reports it and ends the
  // process. A request_stop() (from another thread) while it waits for the start-up lock or
  // the key's lock ends the wait at once: it then returns exactly kClosingText, with nothing
  // registered and no database touched, and the shell ends as after a normal exit, reporting
  // nothing. `while_waiting`, when given, runs on the main thread during those waits (at most
  // 50 ms apart): a window shell handles its events there, so the window can be closed (and
  // request_stop() called) while another start holds the folder. Main thread, once.
  Result<void> setup(const std::function<void()>& while_waiting = {});

  // One page command. args_json: the JSON text of the argument object the page sent.
  // reply(ok, text) is called exactly once: ok → the result's JSON text; !ok → the plain
  // error text (the page's promise is rejected with it as a JSON string). An unknown name
  // gets "Command <name> not found". Synchronous commands reply before dispatch returns, on
  // the calling (main) thread; asynchronous ones reply later from a worker thread, so the
  // shell must marshal the reply to its own main loop before touching the web view.
  // Main thread (the shell serialises calls; two dispatches never overlap).
  using Reply = std::function<void(bool ok, std::string text)>;
  void dispatch(const std::string& command, const std::string& args_json, Reply reply);

  // The exit's first step, which a shell may take from any thread before the rest of it
  // (a signal arrives while the main thread is blocked in setup()): requests stop on every
  // command's stop_token() and on setup()'s lock waits, and answers asynchronous commands
  // dispatched from now on with kClosingText. Idempotent; handle_exit_request() and
  // shutdown() take it too. Any thread, while the App exists.
  void request_stop();

  // The shell's exit request: first requests stop on every command's stop_token() and
  // answers asynchronous commands dispatched from now on with kClosingText, then stops the
  // local model server this process started, if any. A command that starts an engine after
  // this point does not record it (it stops it again). Never fails. Main thread.
  void handle_exit_request();

  // The end of the exit, after handle_exit_request(): does what handle_exit_request() does
  // for the commands (if it has not been called) and waits up to `grace` for the running
  // ones to end. Returns how many are still running
  // (0: the App may be destroyed as usual). When some are left (a keychain call or a
  // transfer that does not look at its stop token), it also takes the database lock (waiting
  // at most kExitDatabaseWait) and keeps it, so no command is cut off between the
  // statements it runs under the lock; the shell must then end the process without
  // destroying the App or anything the commands use (flush its output, then _exit), since
  // they still run. Main thread, once.
  std::size_t shutdown(std::chrono::milliseconds grace = kExitGrace);

  ShellHost& host();
  // The shared states; null before setup() has succeeded. For commands and tests.
  DbState* db_state();
  EngineState* engine_state();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane

#include "lib/app.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "common/file_lock.h"
#include "credentials/secret_service_store.h"
#include "db/api_key_migration.h"
#include "db/encrypted_database.h"
#include "db/seed.h"
#include "db/statements.h"
#include "lib/dispatcher.h"
#include "lib/states.h"

namespace quorvane {

namespace {

// Takes the database lock on a thread of its own and keeps it until the process ends; waits
// at most `limit` for it. A poisoned lock needs no holding: nothing writes through it.
void hold_database_until_exit(DbState& db, std::chrono::milliseconds limit) {
  auto taken = std::make_shared<std::promise<void>>();
  auto waited = taken->get_future();
  try {
    std::thread([&db, taken] {
      auto lock = db.lock();
      taken->set_value();
      if (!lock) return;
      std::mutex parked;
      std::condition_variable never;
      std::unique_lock wait(parked);
      never.wait(wait, [] { return false; });
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to hold it: the exit goes on without
  }
  (void)waited.wait_for(limit);
}

}  // namespace

struct App::Impl {
  Impl(ShellHost& shell, AppOptions options)
      : host(shell),
        keychain(options.keychain ? std::move(options.keychain)
                                  : std::shared_ptr<CredentialStore>(make_secret_service_store())),
        cloud_base(std::move(options.cloud_base)),
        release_base(std::move(options.release_base)),
        engine_probe_pause(options.engine_probe_pause) {}

  ShellHost& host;
  std::shared_ptr<CredentialStore> keychain;
  std::unique_ptr<DbState> db;
  std::unique_ptr<EngineState> engine;
  std::string cloud_base;
  std::string release_base;
  std::chrono::milliseconds engine_probe_pause;
  // Asked to stop when the application exits; every command's transfers poll it.
  std::stop_source stop;

  // The asynchronous commands still running, and whether new ones are refused.
  std::mutex tasks_mutex;
  std::condition_variable tasks_done;
  std::size_t running = 0;
  bool closing = false;

  // Counts a new command in, unless the exit has begun.
  bool task_started() {
    std::lock_guard lock(tasks_mutex);
    if (closing) return false;
    ++running;
    return true;
  }
  // The last thing a command's thread does with the App: the notification is made under
  // the lock, so a waiter cannot go on (and destroy the App) before it is complete.
  void task_finished() {
    std::lock_guard lock(tasks_mutex);
    --running;
    if (running == 0) tasks_done.notify_all();
  }
  // Asks running commands to stop and refuses new ones. Idempotent.
  void begin_closing() {
    stop.request_stop();
    std::lock_guard lock(tasks_mutex);
    closing = true;
  }
  // begin_closing(), then waits for the running commands until `deadline` (none: for as long
  // as they take). Returns how many still run.
  std::size_t close(std::optional<std::chrono::steady_clock::time_point> deadline) {
    begin_closing();
    std::unique_lock lock(tasks_mutex);
    auto idle = [this] { return running == 0; };
    if (deadline) {
      tasks_done.wait_until(lock, *deadline, idle);
    } else {
      tasks_done.wait(lock, idle);
    }
    return running;
  }

  // Calls task_finished() when the command thread that made it ends, after freeing the
  // thread's OpenSSL state.
  struct FinishNotice {
    Impl* impl = nullptr;
    FinishNotice() = default;
    FinishNotice(const FinishNotice&) = delete;
    FinishNotice& operator=(const FinishNotice&) = delete;
    ~FinishNotice() {
      // OpenSSL keeps per-thread state for any thread that used it (TLS through libcurl, the
      // database's page cipher, hashes) and would free it from its own thread-exit hook, which
      // runs after this: by then the exit may have gone on to OpenSSL's process clean-up, and
      // both would free the same state at once. Freed here, it is gone before anyone hears
      // that the command has ended.
      OPENSSL_thread_stop();
      if (impl != nullptr) impl->task_finished();
    }
  };

  CommandEnvironment environment() {
    return CommandEnvironment{&host,      keychain.get(), db.get(), engine.get(), stop.get_token(),
                              cloud_base, release_base};
  }
};

App::App(ShellHost& host, AppOptions options)
    : impl_(std::make_unique<Impl>(host, std::move(options))) {}

App::~App() {
  impl_->close(std::nullopt);
}

Result<void> App::setup(const std::function<void()>& while_waiting) {
  auto dir = impl_->host.app_data_dir();
  if (!dir) return fail("failed to resolve app data dir: " + dir.error());

  // The exit may come while this start waits for a lock; the wait then ends at once and the
  // start answers kClosingText alone, which the shell tells from a failure.
  const std::stop_token stop = impl_->stop.get_token();
  constexpr std::string_view kOpenFailed = "failed to open/migrate encrypted database: ";
  auto open_failed = [&stop, kOpenFailed](const std::string& error) -> Error {
    if (auto open = unless_closing(stop); !open) return open.err();
    return fail(std::string(kOpenFailed) + error);
  };

  // One start at a time on a folder (`--data-dir` runs are not single-instance): another
  // process may be migrating a plain database or applying the schema and seed there. This one
  // waits, then opens what that one left. The folder is made first (a first start); one that
  // cannot be made, or cannot hold the lock file, does not start.
  auto starting = FileLock::acquire_making_folder(*dir / kStartupLockName, kStartupLockWait, stop,
                                                  while_waiting);
  if (!starting) return open_failed(starting.error());

  // The database key is the user's, shared by every data folder: its lock is in the user's
  // own application data directory, whichever folder this run keeps its data in.
  auto user_dir = resolve_default_app_data_dir();
  const Result<std::filesystem::path> key_lock =
      user_dir ? Result<std::filesystem::path>(*user_dir / kKeyLockName) : user_dir.err();
  auto connection = open_encrypted_database(*impl_->keychain, *dir / "quorvane.db", key_lock, stop,
                                            while_waiting);
  if (!connection) return open_failed(connection.error());
  if (auto schema = apply_schema(*connection); !schema) {
    return fail("failed to init schema: " + schema.error());
  }
  if (auto seeded = seed_demo_data(*connection); !seeded) {
    return fail("failed to seed: " + seeded.error());
  }
  migrate_api_keys_to_keychain(*connection, *impl_->keychain);

  impl_->db = std::make_unique<DbState>(std::move(*connection));
  impl_->engine = std::make_unique<EngineState>(ReadinessWait{.pause = impl_->engine_probe_pause});
  return ok_result();
}

void App::dispatch(const std::string& command, const std::string& args_json, Reply reply) {
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr) {
    reply(false, command_not_found_text(command));
    return;
  }
  if (!spec->asynchronous) {
    CommandCall call(command, args_json, impl_->environment());
    run_command(*spec, call, reply);
    return;
  }
  if (!impl_->task_started()) {
    reply(false, std::string(kClosingText));
    return;
  }
  // The task reads its arguments itself, so argument errors of an asynchronous command are
  // answered from its thread, like its other errors.
  struct Task {
    const CommandSpec* spec;
    std::string command;
    std::string args_json;
    Reply reply;
    CommandEnvironment environment;
  };
  auto task = std::make_unique<Task>(
      Task{spec, command, args_json, std::move(reply), impl_->environment()});
  try {
    std::thread thread([impl = impl_.get(), raw = task.get()] {
      using FinishNotice = Impl::FinishNotice;
      // The App hears that the command has finished from the thread's own exit: thread-local
      // objects made later by the command (per-thread crypto contexts) are destroyed before
      // this one, so a waiter never goes on while the thread still holds what it made.
      thread_local FinishNotice notice;
      notice.impl = impl;
      // Everything the command owns is gone before the App is told it has finished.
      std::unique_ptr<Task> owned(raw);
      CommandCall call(owned->command, owned->args_json, owned->environment);
      run_command(*owned->spec, call, owned->reply);
    });
    (void)task.release();  // the thread owns it now
    thread.detach();
  } catch (const std::system_error& e) {
    // No thread was made, so the task is still here to be answered.
    impl_->task_finished();
    task->reply(false, "The command " + command + " could not be started: " + e.what());
  }
}

void App::request_stop() {
  impl_->begin_closing();
}

void App::handle_exit_request() {
  // Commands are told first: one about to record a newly started engine then sees the stop
  // under the engine lock and stops that engine itself, so none is recorded after the one
  // stopped here.
  impl_->begin_closing();
  if (impl_->engine) stop_engine_process(*impl_->engine);
}

std::size_t App::shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  const std::size_t left = impl_->close(deadline);
  if (left > 0 && impl_->db) hold_database_until_exit(*impl_->db, kExitDatabaseWait);
  return left;
}

ShellHost& App::host() {
  return impl_->host;
}
DbState* App::db_state() {
  return impl_->db.get();
}
EngineState* App::engine_state() {
  return impl_->engine.get();
}

}  // namespace quorvane

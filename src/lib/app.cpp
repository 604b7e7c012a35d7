#include "lib/app.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>

#include "credentials/secret_service_store.h"
#include "db/api_key_migration.h"
#include "db/encrypted_database.h"
#include "db/seed.h"
#include "db/statements.h"
#include "lib/dispatcher.h"
#include "lib/states.h"

namespace quorvane {

namespace {

std::size_t pool_size(std::size_t requested) {
  if (requested > 0) return requested;
  // Asynchronous commands mostly wait on the network or the database lock.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

}  // namespace

struct App::Impl {
  Impl(ShellHost& shell, AppOptions options)
      : host(shell),
        keychain(options.keychain ? std::move(options.keychain)
                                  : std::shared_ptr<CredentialStore>(make_secret_service_store())),
        cloud_base(std::move(options.cloud_base)),
        release_base(std::move(options.release_base)),
        engine_probe_pause(options.engine_probe_pause),
        pool(pool_size(options.worker_threads)) {}

  ShellHost& host;
  std::shared_ptr<CredentialStore> keychain;
  std::unique_ptr<DbState> db;
  std::unique_ptr<EngineState> engine;
  std::string cloud_base;
  std::string release_base;
  std::chrono::milliseconds engine_probe_pause;
  // Asked to stop when the application exits; every command's transfers poll it.
  std::stop_source stop;
  // Declared last: destroyed (joined) first, while everything its tasks use still exists.
  asio::thread_pool pool;

  CommandEnvironment environment() {
    return CommandEnvironment{&host,      keychain.get(), db.get(), engine.get(), stop.get_token(),
                              cloud_base, release_base};
  }
};

App::App(ShellHost& host, AppOptions options)
    : impl_(std::make_unique<Impl>(host, std::move(options))) {}

App::~App() {
  impl_->pool.join();
}

Result<void> App::setup() {
  auto dir = impl_->host.app_data_dir();
  if (!dir) return fail("failed to resolve app data dir: " + dir.error());
  // A directory that cannot be created shows up as a failure to open the database below.
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);

  auto connection = open_encrypted_database(*impl_->keychain, *dir / "quorvane.db");
  if (!connection) return fail("failed to open/migrate encrypted database: " + connection.error());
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
  // The task reads its arguments itself, so argument errors of an asynchronous command are
  // answered from the worker, like its other errors.
  asio::post(impl_->pool, [spec, command, args_json, reply = std::move(reply),
                           environment = impl_->environment()]() {
    CommandCall call(command, args_json, environment);
    run_command(*spec, call, reply);
  });
}

void App::handle_exit_request() {
  if (impl_->engine) stop_engine_process(*impl_->engine);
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

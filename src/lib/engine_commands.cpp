#include "lib/engine_commands.h"

#include <optional>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/json.h"
#include "engine/engine_setup.h"
#include "engine/engine_start.h"
#include "lib/app.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "ollama/ollama_client.h"
#include "ollama/pull_stream.h"

namespace quorvane {

namespace {

// The settings the engine commands use, read under the lock and released at once.
Result<SettingsView> read_settings(DbState& state, CredentialStore& keychain) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  return load_settings_view(lock->db(), keychain);
}

Result<std::filesystem::path> engine_dir_of(ShellHost& host) {
  auto data_dir = host.app_data_dir();
  if (!data_dir) return data_dir.err();
  return resolve_engine_dir(*data_dir);
}

EngineProgressSink progress_events(ShellHost& host) {
  return [&host](const EngineSetupProgress& progress) {
    host.emit_event(std::string(kEngineSetupProgressEvent),
                    serialize_engine_setup_progress(progress).dump());
  };
}

// Starts the engine and records the child in `engine`. A child recorded before is stopped
// first: it no longer answers (or the install it ran from is being replaced), and a new one
// could not take its address while it lives. Once the exit has begun (`stop`), the new child
// is stopped instead of recorded: the exit stops the recorded engine under the same lock
// after requesting the stop, so a child recorded later would run on until the process ends.
// The caller holds the engine's start gate.
Result<void> start_and_record(ShellHost& host, EngineState& engine,
                              const std::filesystem::path& engine_dir, std::string_view ollama_url,
                              std::stop_token stop) {
  {
    auto lock = engine.lock();
    if (!lock) return lock.err();
    if (lock->child()) lock->child()->kill_and_wait();
    lock->child().reset();
  }
  const EngineRecorder record = [&engine, stop](EngineProcess& child) -> Result<void> {
    auto lock = engine.lock();
    if (!lock) return lock.err();
    if (auto open = unless_closing(stop); !open) {
      child.kill_and_wait();
      return open;
    }
    // Never let go of a child still recorded without stopping it.
    if (lock->child()) lock->child()->kill_and_wait();
    lock->child() = std::move(child);
    return ok_result();
  };
  return start_engine(engine_dir, ollama_url, record, progress_events(host), engine.readiness(),
                      std::move(stop));
}

// The whole check, run alone: another start may have finished while this one waited.
Result<EngineStatus> check_and_start(ShellHost& host, EngineState& engine,
                                     std::string_view ollama_url, const std::stop_token& stop) {
  if (ping_ollama(ollama_url, stop)) return EngineStatus::AlreadyRunning;
  // A probe cut by the exit says nothing of the server, and nothing is started any more.
  if (auto open = unless_closing(stop); !open) return open.err();
  auto engine_dir = engine_dir_of(host);
  if (!engine_dir || !is_engine_executable(*engine_dir)) return EngineStatus::NeedsDownload;
  if (auto started = start_and_record(host, engine, *engine_dir, ollama_url, stop); !started) {
    return started.err();
  }
  return EngineStatus::Started;
}

// Downloads, installs and starts the engine; the caller holds the folder's setup lock.
Result<void> fetch_and_start(ShellHost& host, EngineState& engine,
                             const std::filesystem::path& engine_dir, std::string_view ollama_url,
                             std::string_view release_base, const std::stop_token& stop) {
  ReleaseDownload download;
  download.release_base = std::string(release_base);
  download.stop = stop;
  if (auto fetched = download_engine_release(engine_dir, download, progress_events(host));
      !fetched) {
    // Cut short by the exit: that is the answer, not a failed download.
    if (auto open = unless_closing(stop); !open) return open.err();
    return fetched;
  }
  // Not shared with status checks: one that began before the install may be starting the
  // engine it replaced.
  auto started = engine.starts().run(RunSharing::Own, stop, [&]() -> Result<EngineStatus> {
    if (auto run = start_and_record(host, engine, engine_dir, ollama_url, stop); !run) {
      return run.err();
    }
    return EngineStatus::Started;
  });
  if (!started) return closing_error();
  if (!*started) return started->err();
  return ok_result();
}

// The outcome a setup leaves for a setup of another process that waited for it: a line
// with a new id (so two records never read alike), then "ok", or "failed" on a line of its
// own followed by the error text (all the rest).
constexpr std::size_t kSetupRecordLimit = 64 * 1024;

std::string read_setup_record(const std::filesystem::path& engine_dir) {
  return read_regular_file(engine_setup_outcome_path(engine_dir), kSetupRecordLimit).value_or("");
}

void write_setup_record(const std::filesystem::path& engine_dir, const Result<void>& outcome) {
  std::string record = new_id() + "\n";
  record += outcome ? std::string("ok") : "failed\n" + outcome.error();
  // Not recorded, a waiting setup simply runs one of its own.
  write_file_atomically(engine_setup_outcome_path(engine_dir), record).ignore();
}

std::optional<Result<void>> recorded_outcome(std::string_view record) {
  const std::size_t end_of_id = record.find('\n');
  if (end_of_id == std::string_view::npos) return std::nullopt;
  const std::string_view rest = record.substr(end_of_id + 1);
  if (rest == "ok") return Result<void>();
  constexpr std::string_view kFailed = "failed\n";
  if (rest.starts_with(kFailed))
    return Result<void>(fail(std::string(rest.substr(kFailed.size()))));
  return std::nullopt;
}

// One setup at a time on the data folder, whichever process runs it (`--data-dir` runs are
// not single-instance): each would otherwise truncate the other's archive and clear its
// unpacking. A setup that finds another one under way waits for it, as a second setup in one
// process does, and answers with its outcome instead of downloading the release again. A
// setup whose holder died (or was cut by its own exit) leaves no outcome, so the next one runs.
Result<void> download_and_start(ShellHost& host, EngineState& engine, std::string_view ollama_url,
                                std::string_view release_base, const std::stop_token& stop) {
  auto engine_dir = engine_dir_of(host);
  if (!engine_dir) return engine_dir.err();

  const std::string before = read_setup_record(*engine_dir);
  auto held = FileLock::acquire(engine_setup_lock_path(*engine_dir), kEngineSetupLockWait, stop);
  if (!held) return held.err();
  if (const std::string after = read_setup_record(*engine_dir); after != before) {
    if (auto shared = recorded_outcome(after)) return *shared;
  }
  Result<void> outcome = fetch_and_start(host, engine, *engine_dir, ollama_url, release_base, stop);
  // A setup cut short by this process's exit says nothing to another process.
  if (outcome || !stop.stop_requested()) write_setup_record(*engine_dir, outcome);
  return outcome;
}

}  // namespace

Result<EngineStatus> get_engine_status(ShellHost& host, DbState& state, CredentialStore& keychain,
                                       EngineState& engine, std::stop_token stop) {
  auto settings = read_settings(state, keychain);
  if (!settings) return settings.err();
  auto status = engine.starts().run(RunSharing::Shared, stop, [&] {
    return check_and_start(host, engine, settings->ollama_url, stop);
  });
  if (!status) return closing_error();
  return *status;
}

Result<void> run_engine_setup(ShellHost& host, DbState& state, CredentialStore& keychain,
                              EngineState& engine, std::string_view release_base,
                              std::stop_token stop) {
  auto settings = read_settings(state, keychain);
  if (!settings) return settings.err();
  auto done = engine.setups().run(RunSharing::Shared, stop, [&] {
    return download_and_start(host, engine, settings->ollama_url, release_base, stop);
  });
  if (!done) return closing_error();
  return *done;
}

Result<void> pull_required_models(ShellHost& host, DbState& state, CredentialStore& keychain,
                                  std::stop_token stop) {
  auto settings = read_settings(state, keychain);
  if (!settings) return settings.err();
  const EventSink emit = [&host](const std::string& name, const std::string& payload) {
    host.emit_event(name, payload);
  };
  // Passages are embedded before anything is generated, so the embedding model comes first.
  if (auto pulled = pull_model(settings->ollama_url, settings->embed_model, emit, stop); !pulled) {
    return pulled;
  }
  return pull_model(settings->ollama_url, settings->gen_model, emit, std::move(stop));
}

}  // namespace quorvane

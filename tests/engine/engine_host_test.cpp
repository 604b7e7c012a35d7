// The engine commands end to end: a real test host, a stand-in release served on
// 127.0.0.1 whose archive holds the local model server stand-in as the engine executable,
// and the events the page would see.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../db/db_fixture.h"
#include "../testhost/host_client.h"
#include "../testhost/host_process.h"
#include "engine/release_files.h"
#include "ollama_standin.h"
#include "private_mounts.h"
#include "release_standin.h"

namespace quorvane {
namespace {

using testing::ArchiveEntry;
using testing::HostClient;
using testing::HostEvent;
using testing::HostProcess;
using testing::OllamaStandin;
using testing::ReleaseStandin;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kAsset = "ollama-linux-amd64.tar.zst";
constexpr const char* kSetupEvent = "engine-setup-progress";
constexpr const char* kUnpacking = "engine.unpacking";  // beside the engine folder

bool exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The children of `pid`, as its threads list them right now.
std::vector<pid_t> children_listed(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream list(slurp(task.path() / "children"));
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// The children of `pid`. A child is listed under the thread that started it; when that
// (command) thread ends, the child moves to another thread and a reading in between can
// miss it, so two readings a little apart must agree.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children = children_listed(pid);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<pid_t> again = children_listed(pid);
    if (again == children) break;
    children = std::move(again);
  }
  return children;
}

// One entry of a process's environment ("" when absent).
std::string environment_value(pid_t pid, const std::string& name) {
  const std::string environ = slurp("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < environ.size()) {
    const std::size_t end = environ.find('\0', start);
    const std::string entry = environ.substr(start, end - start);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

std::vector<Json> setup_payloads(const std::vector<HostEvent>& events) {
  std::vector<Json> payloads;
  for (const auto& event : events) {
    if (event.name == kSetupEvent) payloads.push_back(Json::parse(event.data));
  }
  return payloads;
}

std::vector<std::string> stages(const std::vector<Json>& payloads) {
  std::vector<std::string> names;
  for (const auto& payload : payloads) {
    const std::string stage = payload["stage"];
    if (names.empty() || names.back() != stage) names.push_back(stage);
  }
  return names;
}

struct HostOptions {
  std::vector<std::string> env{};  // "NAME=value" entries for the host
  // An earlier host's engine folder, moved into the new data directory first (links and
  // all), with the temporary folder beside it when there is one.
  fs::path engine_from{};
  // The pause after each failed readiness probe of a started engine. The stand-in engine
  // listens within tens of milliseconds on a quiet machine; 50 probes 100 ms apart give it
  // 5 s, ample on a loaded one (and under the sanitizers), while a start that succeeds still
  // waits at most one pause after the engine listens.
  int probe_pause_ms = 100;
  // Above 0: the host runs with mounts of its own (quorvane-private-mounts), a tmpfs of this
  // size on its data directory that only it sees; the test sees it through Host::data().
  // Nothing can be moved into such a data directory beforehand (engine_from).
  std::size_t disk_kib = 0;
};

// The command the host runs under for `options`: none, or the private mounts of its disk.
std::vector<std::string> host_wrapper(const fs::path& data_dir, const HostOptions& options) {
  if (options.disk_kib == 0) return {};
  return testing::with_private_mounts(
      QUORVANE_PRIVATE_MOUNTS, {"--tmpfs", data_dir.string(), std::to_string(options.disk_kib)},
      {});
}

// A test host on a fresh data directory with the configured server at `ollama_url`.
// The host leaves through its exit path, which stops the engine it started.
struct Host {
  Host(const std::string& ollama_url, const std::string& release_base,
       const HostOptions& options = {})
      : moved(move_engine(options.engine_from, dir.path() / "engine")),
        private_disk(options.disk_kib > 0),
        process(dir.path(), true,
                {"--release-base", release_base, "--engine-probe-pause-ms",
                 std::to_string(options.probe_pause_ms)},
                with_url(options.env, ollama_url), host_wrapper(dir.path(), options)),
        client(process.line()) {}
  ~Host() {
    if (process.pid() > 0) process.terminate(SIGTERM);
  }

  // The data directory as the host sees it. One on a private disk is seen through the host's
  // own root, and only while the host runs: its disk ends with it.
  fs::path data() const {
    if (!private_disk) return dir.path();
    return fs::path("/proc/" + std::to_string(process.pid()) + "/root") /
           dir.path().relative_path();
  }
  fs::path engine_dir() const { return data() / "engine"; }
  static std::vector<std::string> with_url(std::vector<std::string> env, const std::string& url) {
    env.push_back("OLLAMA_URL=" + url);
    return env;
  }
  static bool move_engine(const fs::path& from, const fs::path& to) {
    if (from.empty()) return false;
    fs::rename(from, to);
    const fs::path beside = from.parent_path() / kUnpacking;
    if (fs::exists(fs::symlink_status(beside))) fs::rename(beside, to.parent_path() / kUnpacking);
    return true;
  }

  TempDir dir;
  bool moved;
  bool private_disk;
  HostProcess process;
  HostClient client;
};

std::string standin_executable() {
  return testing::read_file_bytes(QUORVANE_OLLAMA_STANDIN);
}

std::string closed_address() {
  return "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
}

// True when the engine at `address` answers its probe.
bool answers(const std::string& address) {
  httplib::Client engine("http://" + address);
  auto tags = engine.Get("/api/tags");
  return tags && tags->status == 200;
}

// An engine folder unpacked from the stand-in release, as a finished setup leaves it.
struct InstalledEngine {
  InstalledEngine() {
    testing::write_bytes(dir.path() / "archive",
                         testing::build_engine_archive(standin_executable()));
    fs::create_directories(folder());
    auto unpacked = extract_engine_archive(dir.path() / "archive", folder());
    EXPECT_TRUE(unpacked) << unpacked.error();
  }
  fs::path folder() const { return dir.path() / "engine"; }
  TempDir dir;
};

TEST(EngineStatusThroughHost, AServerThatAnswersIsUsedAsItIsAndOutlivesTheHost) {
  OllamaStandin server;
  ASSERT_TRUE(server.start());
  ReleaseStandin release({});
  Host host(server.url(), release.base_url());
  testing::EventRecorder recorder(host.client);

  EXPECT_EQ(host.client.ok("get_engine_status"), "alreadyRunning");
  EXPECT_TRUE(children_of(host.process.pid()).empty()) << "nothing started";
  EXPECT_EQ(host.process.terminate(SIGTERM), 0);
  EXPECT_TRUE(setup_payloads(recorder.events()).empty());
  EXPECT_EQ(server.request_count("/api/tags"), 1);
  // Not ours: the exit leaves it serving.
  httplib::Client probe("127.0.0.1", server.port());
  auto tags = probe.Get("/api/tags");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->status, 200);
}

TEST(EngineStatusThroughHost, NoServerAndNoExecutableNeedsADownload) {
  ReleaseStandin release({});
  Host host("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()),
            release.base_url());
  EXPECT_EQ(host.client.ok("get_engine_status"), "needsDownload");
  EXPECT_TRUE(fs::is_directory(host.engine_dir()));
  EXPECT_TRUE(fs::is_empty(host.engine_dir()));

  fs::create_directories(host.engine_dir() / "bin" / "ollama");  // a directory counts as missing
  EXPECT_EQ(host.client.ok("get_engine_status"), "needsDownload");
  EXPECT_TRUE(children_of(host.process.pid()).empty());
}

// The whole setup, once with an announced length and once without.
class EngineSetupThroughHost : public ::testing::TestWithParam<bool> {};

TEST_P(EngineSetupThroughHost, DownloadsVerifiesUnpacksAndStartsTheEngine) {
  const bool chunked = GetParam();
  ReleaseStandin::Behaviour behaviour;
  behaviour.archive = testing::build_engine_archive(standin_executable());
  behaviour.chunked = chunked;
  if (chunked) {  // paced pieces, so that throttled events come while data flows
    behaviour.chunk_size = behaviour.archive.size() / 8 + 1;
    behaviour.chunk_pause = std::chrono::milliseconds(60);
  }
  ReleaseStandin release(behaviour);
  const std::string address = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  Host host("http://" + address, release.base_url());
  testing::EventRecorder recorder(host.client);

  EXPECT_EQ(host.client.ok("run_engine_setup", "{}", 60), nullptr);

  const auto payloads = setup_payloads(
      recorder.wait_for([](const auto& events) { return setup_payloads(events).size() >= 4; },
                        std::chrono::seconds(5)));
  EXPECT_EQ(stages(payloads),
            (std::vector<std::string>{"downloading", "verifying", "extracting", "starting"}));
  const std::uint64_t size = behaviour.archive.size();
  const std::uint64_t total = chunked ? 0 : size;
  std::size_t downloading = 0;
  std::uint64_t previous = 0;
  for (const auto& payload : payloads) {
    if (payload["stage"] != "downloading") {
      EXPECT_EQ(payload["downloaded"], 0);
      EXPECT_EQ(payload["total"], 1);
      continue;
    }
    ++downloading;
    EXPECT_EQ(payload["total"], total);
    EXPECT_GE(payload["downloaded"].get<std::uint64_t>(), previous);
    previous = payload["downloaded"];
  }
  EXPECT_EQ(previous, size) << "the final event carries every byte";
  if (chunked) {
    EXPECT_GE(downloading, 2u) << "throttled events while the paced body arrived";
    EXPECT_LE(downloading, 8u);
  } else {
    EXPECT_EQ(downloading, 1u) << "a body within 100 ms: the final event only";
  }

  // The engine answers where the settings say, listening where OLLAMA_HOST told it.
  httplib::Client engine("http://" + address);
  auto tags = engine.Get("/api/tags");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->status, 200);
  const auto children = children_of(host.process.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(environment_value(children[0], "OLLAMA_HOST"), address);
  EXPECT_FALSE(fs::exists(host.engine_dir() / kAsset)) << "the archive is gone";
  EXPECT_TRUE(fs::exists(host.engine_dir() / "lib" / "ollama" / "libggml-base.so"));
  EXPECT_EQ(host.client.ok("get_engine_status"), "alreadyRunning");

  // The exit kills and reaps the child it started.
  EXPECT_EQ(host.process.terminate(SIGTERM), 0);
  EXPECT_FALSE(exists(children[0]));

  // A run that finds the unpacked engine starts it instead of asking for a download (a fresh
  // data directory: the in-memory keychain took the database key with it).
  Host again("http://" + address, release.base_url(), {.engine_from = host.engine_dir()});
  EXPECT_EQ(again.client.ok("get_engine_status", "{}", 60), "started");
  auto answered = engine.Get("/api/tags");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(children_of(again.process.pid()).size(), 1u);
  EXPECT_EQ(again.process.terminate(SIGTERM), 0);

  // A second setup unpacks over the links of the first, and its engine starts.
  Host third("http://" + address, release.base_url(), {.engine_from = again.engine_dir()});
  EXPECT_EQ(third.client.ok("run_engine_setup", "{}", 60), nullptr);
  auto restarted = engine.Get("/api/tags");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, 200);
  EXPECT_EQ(fs::read_symlink(third.engine_dir() / "lib" / "ollama" / "libggml-base.so"),
            "libggml-base.so.0");
}

INSTANTIATE_TEST_SUITE_P(Length, EngineSetupThroughHost, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WithoutContentLength" : "WithContentLength";
                         });

TEST(EngineSetupFailures, EachKeepsItsTextAndLeavesNoArchiveNorInstall) {
  using Kind = ArchiveEntry::Kind;
  ReleaseStandin release({});
  Host host("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()),
            release.base_url());
  const fs::path outside = host.dir.path() / "x";
  const fs::path absolute = host.dir.path() / "abs";
  const std::string good = testing::build_engine_archive("#!/bin/sh\nexec sleep 60\n");

  struct Case {
    const char* name;
    ReleaseStandin::Behaviour behaviour;
    std::string error;
  };
  ReleaseStandin::Behaviour missing{.archive = good, .archive_status = 404};
  ReleaseStandin::Behaviour error_page{.archive = good,
                                       .list_override_set = true,
                                       .list_override = "<html><body>Not Found</body></html>",
                                       .list_status = 404};
  ReleaseStandin::Behaviour other_assets{
      .archive = good,
      .list_override_set = true,
      .list_override = testing::sha256_hex(good) + "  ollama-windows-amd64.zip\n"};
  ReleaseStandin::Behaviour upper{.archive = good, .uppercase_hash = true};
  ReleaseStandin::Behaviour climbs{
      .archive = testing::build_engine_archive("#!/bin/sh\n", {{"../x", "out", 0644, Kind::File}})};
  ReleaseStandin::Behaviour absolute_entry{
      .archive = testing::build_engine_archive("#!/bin/sh\n",
                                               {{absolute.string(), "out", 0644, Kind::File}})};
  ReleaseStandin::Behaviour link_out{.archive = testing::build_engine_archive(
                                         "#!/bin/sh\n", {{"lib/up", "../../x", 0777, Kind::Symlink},
                                                         {"lib/up/y", "out", 0644, Kind::File}})};
  ReleaseStandin::Behaviour absolute_link{
      .archive = testing::build_engine_archive(
          "#!/bin/sh\n", {{"out", host.dir.path().string(), 0777, Kind::Symlink},
                          {"out/x", "out", 0644, Kind::File}})};
  const std::string no_checksum =
      std::string("No checksum found for ") + kAsset + " in release v0.31.1";
  const Case cases[] = {
      {"404 archive", missing, "Download failed: HTTP 404 Not Found"},
      {"error page as the list", error_page, no_checksum},
      {"list without the asset", other_assets, no_checksum},
      {"upper-case hash", upper,
       "Downloaded file failed checksum verification \xE2\x80\x94 please retry."},
      {"entry climbing out", climbs, "Zip extraction failed: Path contains '..'"},
      {"absolute entry", absolute_entry, "Zip extraction failed: Path is absolute"},
      {"link out of the folder", link_out,
       "Zip extraction failed: Link target leaves the folder: lib/up -> ../../x"},
      {"absolute link", absolute_link,
       "Zip extraction failed: Link target is absolute: out -> " + host.dir.path().string()},
  };
  testing::EventRecorder recorder(host.client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host.engine_dir());
    release.set(c.behaviour);
    EXPECT_EQ(host.client.refused("run_engine_setup", "{}", 60), c.error);
    EXPECT_FALSE(fs::exists(host.engine_dir() / kAsset)) << "the archive is removed";
    EXPECT_FALSE(fs::exists(host.dir.path() / kUnpacking));
    EXPECT_TRUE(fs::is_directory(host.engine_dir()));
    EXPECT_FALSE(fs::exists(host.engine_dir() / "bin" / "ollama"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(fs::symlink_status(host.engine_dir() / "lib" / "up")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(host.engine_dir() / "out")));
  }
  for (const auto& payload : setup_payloads(recorder.events())) {
    EXPECT_NE(payload["stage"], "starting");
  }
  EXPECT_TRUE(children_of(host.process.pid()).empty());
}

// The data directory on a disk too small for the setup: whether the download or the
// unpacking runs out of space, the command answers with the system's text and the disk is
// given back, so the database takes writes again. The disk is the host's own (private mounts),
// so the test needs no privileges where the system allows user namespaces.
TEST(EngineSetupFailures, RunningOutOfSpaceLeavesNoArchiveAndTheDatabaseWritable) {
  if (auto refused = testing::private_mounts_refusal(QUORVANE_PRIVATE_MOUNTS)) {
    GTEST_SKIP() << *refused;
  }
  // Room for the database and its log, not for the archives below.
  constexpr std::size_t kDiskKib = 8 * 1024;
  ReleaseStandin release({});
  Host host("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()),
            release.base_url(), {.disk_kib = kDiskKib});
  // The checks below look at the host's disk, not at the empty folder beneath it.
  struct statfs disk {};
  ASSERT_EQ(::statfs(host.data().c_str(), &disk), 0) << host.data();
  ASSERT_EQ(disk.f_type, TMPFS_MAGIC);
  EXPECT_EQ(static_cast<std::uint64_t>(disk.f_blocks) * static_cast<std::uint64_t>(disk.f_bsize),
            kDiskKib * 1024);
  using Kind = ArchiveEntry::Kind;
  // Random bytes do not compress: an archive bigger than the disk.
  std::string noise(kDiskKib * 1024 + 64 * 1024, '\0');
  std::mt19937 random(7);
  for (char& byte : noise) byte = static_cast<char>(random());
  // Zeros compress to almost nothing: a small archive that unpacks past the disk.
  const std::string zeros(2 * kDiskKib * 1024, '\0');

  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"download",
       testing::build_engine_archive("#!/bin/sh\n", {{"noise", noise, 0644, Kind::File}}),
       "No space left on device"},
      {"unpacking",
       testing::build_engine_archive("#!/bin/sh\n", {{"zeros", zeros, 0644, Kind::File}}),
       "Zip extraction failed: zeros: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release.set({.archive = c.archive});
    EXPECT_EQ(host.client.refused("run_engine_setup", "{}", 60), c.error);
    EXPECT_FALSE(fs::exists(host.engine_dir() / kAsset)) << "the archive is removed";
    EXPECT_FALSE(fs::exists(host.data() / kUnpacking));
    EXPECT_FALSE(fs::exists(host.engine_dir() / "bin" / "ollama"));
    const Json matter = host.client.ok("create_matter", R"({"name":"After the setup"})");
    EXPECT_TRUE(matter.contains("id")) << matter.dump();
  }
  EXPECT_TRUE(children_of(host.process.pid()).empty());
}

TEST(EngineSetupFailures, AnEngineThatNeverAnswersIsGivenFiftyProbesAndStoppedAtExit) {
  // The configured server refuses every probe with an error status, so each is counted.
  OllamaStandin server;
  ASSERT_TRUE(server.start());
  testing::RouteSwitches refuse;
  refuse.status = 503;
  server.set_route("/api/tags", refuse);
  ReleaseStandin release({.archive = testing::build_engine_archive("#!/bin/sh\nexec sleep 600\n")});
  // Short pauses: this engine never answers, however long it is given.
  Host host(server.url(), release.base_url(), {.probe_pause_ms = 5});

  EXPECT_EQ(host.client.refused("run_engine_setup", "{}", 60),
            "The local AI engine did not become ready in time.");
  EXPECT_EQ(server.request_count("/api/tags"), 50);
  const auto children = children_of(host.process.pid());
  ASSERT_EQ(children.size(), 1u) << "still recorded, still running";
  EXPECT_EQ(environment_value(children[0], "OLLAMA_HOST"),
            "127.0.0.1:" + std::to_string(server.port()));

  // The next status check starts it again, stopping the earlier child first: a recorded
  // child is never replaced while it runs.
  EXPECT_EQ(host.client.refused("get_engine_status", "{}", 60),
            "The local AI engine did not become ready in time.");
  const auto latest = children_of(host.process.pid());
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_NE(latest[0], children[0]);
  EXPECT_FALSE(exists(children[0]));

  EXPECT_EQ(host.process.terminate(SIGTERM), 0);
  EXPECT_FALSE(exists(latest[0])) << "the recorded child is killed at exit";
}

TEST(EngineSetupFailures, ASlowDownloadHoldsUpNoOtherCommand) {
  ReleaseStandin::Behaviour slow{.archive = testing::build_engine_archive("#!/bin/sh\n")};
  slow.chunk_size = slow.archive.size() / 10 + 1;
  slow.chunk_pause = std::chrono::milliseconds(150);
  slow.uppercase_hash = true;  // ends before any start
  ReleaseStandin release(slow);
  Host host("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()),
            release.base_url());

  std::thread setup([&] { (void)host.client.invoke("run_engine_setup", "{}", 60); });
  while (release.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(host.client.ok("get_engine_status"), "needsDownload");
  EXPECT_TRUE(host.client.ok("list_matters").is_array());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(800))
      << "answered while the download was still running";
  setup.join();
}

// A setup cut short while it unpacks, by the exit (SIGTERM) or by a kill, leaves no install
// that could be taken for a whole one; the next setup clears what it left and completes.
class EngineSetupCutShort : public ::testing::TestWithParam<int> {};

TEST_P(EngineSetupCutShort, LeavesNoInstallAndTheNextSetupCompletes) {
  using Kind = ArchiveEntry::Kind;
  // Many small entries after the executable keep the unpacking busy when the signal comes.
  std::vector<ArchiveEntry> filler;
  for (int i = 0; i < 20'000; ++i) {
    filler.push_back(
        {"share/" + std::to_string(i % 100) + "/" + std::to_string(i), "x", 0644, Kind::File});
  }
  ReleaseStandin release({.archive = testing::build_engine_archive(standin_executable(), filler)});
  const std::string address = closed_address();
  Host cut("http://" + address, release.base_url());
  std::thread setup([&] { (void)cut.client.invoke("run_engine_setup", "{}", 120); });

  // The executable has been unpacked (wherever the unpacking puts it), the rest has not.
  const auto unpacked = [&] {
    return fs::exists(cut.dir.path() / kUnpacking / "bin" / "ollama") ||
           fs::exists(cut.engine_dir() / "bin" / "ollama");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!unpacked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(unpacked());
  const auto ending = cut.process.terminate_within(GetParam(), std::chrono::seconds(30));
  setup.join();
  EXPECT_TRUE(ending.in_time);
  EXPECT_FALSE(fs::exists(cut.engine_dir() / "bin" / "ollama"));

  Host next("http://" + address, release.base_url(), {.engine_from = cut.engine_dir()});
  EXPECT_EQ(next.client.ok("get_engine_status"), "needsDownload");
  release.set({.archive = testing::build_engine_archive(standin_executable())});
  EXPECT_EQ(next.client.ok("run_engine_setup", "{}", 60), nullptr);
  EXPECT_FALSE(fs::exists(next.dir.path() / kUnpacking)) << "the leftovers are cleared";
  EXPECT_FALSE(fs::exists(next.engine_dir() / "share")) << "nothing of the cut unpacking";
  EXPECT_TRUE(answers(address));
  const auto children = children_of(next.process.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(next.process.terminate(SIGTERM), 0);
  EXPECT_FALSE(exists(children[0]));
}

INSTANTIATE_TEST_SUITE_P(Signal, EngineSetupCutShort, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == SIGTERM ? "ByTheExit" : "ByAKill";
                         });

// The ids of the threads of `pid` right now.
std::set<pid_t> threads_of(pid_t pid) {
  std::set<pid_t> threads;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    threads.insert(std::stoi(task.path().filename().string()));
  }
  return threads;
}

// How many threads of `pid` are not among `known`.
std::size_t threads_beyond(pid_t pid, const std::set<pid_t>& known) {
  const auto now = threads_of(pid);
  return static_cast<std::size_t>(
      std::count_if(now.begin(), now.end(), [&](pid_t tid) { return !known.contains(tid); }));
}

// Another process's child, watched through a pidfd: its end can be waited for without
// reaping it, and its id never names a later process. Killed when the watch goes, so a test
// that fails leaves no engine behind.
class Watched {
 public:
  explicit Watched(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    EXPECT_GE(fd_, 0) << "pidfd_open: " << std::strerror(errno);
  }
  ~Watched() {
    if (fd_ < 0) return;
    (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    ::close(fd_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // True once the process has ended (a zombie counts), waiting at most `limit` for it.
  bool ends_within(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd ended{fd_, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

 private:
  int fd_;
};

// However the host ends, the engine it started ends with it: a kill skips the exit that stops
// it, so only the kernel can. The engine is started from a command's thread, which ends long
// before the host does; it must not take the engine with it.
enum class StartedBy { StatusCheck, Setup };
class EngineEndsWithItsHost : public ::testing::TestWithParam<StartedBy> {};

TEST_P(EngineEndsWithItsHost, EvenWhenTheHostIsKilled) {
  const bool by_setup = GetParam() == StartedBy::Setup;
  std::optional<InstalledEngine> installed;
  if (!by_setup) installed.emplace();
  ReleaseStandin release({.archive = testing::build_engine_archive(standin_executable())});
  const std::string address = closed_address();
  Host host("http://" + address, release.base_url(),
            {.engine_from = installed ? installed->folder() : fs::path()});
  // The host's threads before the command: an answered request shows that it serves.
  EXPECT_TRUE(host.client.ok("list_matters").is_array());
  const std::set<pid_t> before = threads_of(host.process.pid());

  if (by_setup) {
    EXPECT_EQ(host.client.ok("run_engine_setup", "{}", 60), nullptr);
  } else {
    EXPECT_EQ(host.client.ok("get_engine_status", "{}", 60), "started");
  }
  const auto children = children_of(host.process.pid());
  ASSERT_EQ(children.size(), 1u);
  const Watched engine(children[0]);

  // The command's thread has ended: one thread is new since, the one that starts engines and
  // lasts as long as the host.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_beyond(host.process.pid(), before) > 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_LE(threads_beyond(host.process.pid(), before), 1u);
  EXPECT_TRUE(answers(address)) << "the engine outlives the command that started it";

  EXPECT_EQ(host.process.terminate(SIGKILL), -1);
  EXPECT_TRUE(engine.ends_within(std::chrono::seconds(30))) << "the engine outlived its host";
}

INSTANTIATE_TEST_SUITE_P(Start, EngineEndsWithItsHost,
                         ::testing::Values(StartedBy::StatusCheck, StartedBy::Setup),
                         [](const ::testing::TestParamInfo<StartedBy>& param) {
                           return param.param == StartedBy::Setup ? "BySetup" : "ByStatusCheck";
                         });

// Commands that arrive together, as a page reloaded at the wrong moment sends them.
std::vector<testing::HostReply> at_once(const HostClient& client, const std::string& command,
                                        int count) {
  std::vector<testing::HostReply> replies(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (auto& reply : replies) {
    threads.emplace_back([&client, &command, &reply] { reply = client.invoke(command, "{}", 60); });
  }
  for (auto& thread : threads) thread.join();
  return replies;
}

TEST(EngineStartsOneAtATime, RacingStatusChecksStartOneEngine) {
  ReleaseStandin release({});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    release.set({});
    InstalledEngine installed;
    const std::string address = closed_address();
    Host host("http://" + address, release.base_url(), {.engine_from = installed.folder()});
    testing::EventRecorder recorder(host.client);

    std::multiset<std::string> answered;
    for (const auto& reply : at_once(host.client, "get_engine_status", 3)) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      answered.insert(reply.body);
    }
    EXPECT_GE(answered.count("\"started\""), 1u);
    EXPECT_EQ(answered.count("\"started\"") + answered.count("\"alreadyRunning\""), 3u);
    EXPECT_TRUE(answers(address));

    // Each start sends "starting". Counting the children would not do: a later start stops
    // the child recorded before it, so overlapping starts also leave one. Events arrive in
    // the order they were sent, so a setup that fails after its "verifying" event (and
    // touches no engine) marks the end of those the status checks sent.
    release.set({.archive = testing::build_engine_archive("#!/bin/sh\n"), .uppercase_hash = true});
    EXPECT_EQ(host.client.refused("run_engine_setup", "{}", 60),
              "Downloaded file failed checksum verification \xE2\x80\x94 please retry.");
    const auto payloads = setup_payloads(recorder.wait_for(
        [](const auto& events) {
          const auto sent = setup_payloads(events);
          return std::any_of(sent.begin(), sent.end(),
                             [](const Json& p) { return p["stage"] == "verifying"; });
        },
        std::chrono::seconds(30)));
    const auto verifying = std::find_if(payloads.begin(), payloads.end(),
                                        [](const Json& p) { return p["stage"] == "verifying"; });
    ASSERT_NE(verifying, payloads.end());
    EXPECT_EQ(std::count_if(payloads.begin(), verifying,
                            [](const Json& p) { return p["stage"] == "starting"; }),
              1)
        << "one engine started";

    const auto children = children_of(host.process.pid());
    ASSERT_EQ(children.size(), 1u) << "one engine running";
    EXPECT_EQ(host.process.terminate(SIGTERM), 0);
    EXPECT_FALSE(exists(children[0]));
  }
}

TEST(EngineStartsOneAtATime, ASetupOverARunningEngineReplacesItsFolderAndProcess) {
  InstalledEngine installed;
  ReleaseStandin release({.archive = testing::build_engine_archive(standin_executable())});
  const std::string address = closed_address();
  Host host("http://" + address, release.base_url(), {.engine_from = installed.folder()});
  EXPECT_EQ(host.client.ok("get_engine_status", "{}", 60), "started");
  const auto old_children = children_of(host.process.pid());
  ASSERT_EQ(old_children.size(), 1u);
  struct stat before {};
  ASSERT_EQ(::stat((host.engine_dir() / "bin" / "ollama").c_str(), &before), 0);

  EXPECT_EQ(host.client.ok("run_engine_setup", "{}", 60), nullptr);
  EXPECT_FALSE(exists(old_children[0])) << "the recorded engine is stopped, not let go";
  const auto children = children_of(host.process.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0], old_children[0]);
  EXPECT_TRUE(answers(address));
  struct stat after {};
  ASSERT_EQ(::stat((host.engine_dir() / "bin" / "ollama").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new install in the folder's place";
  EXPECT_FALSE(fs::exists(host.dir.path() / kUnpacking)) << "the old install is removed";
  EXPECT_EQ(host.process.terminate(SIGTERM), 0);
  EXPECT_FALSE(exists(children[0]));
}

TEST(EngineStartsOneAtATime, RacingSetupsDownloadOnceAndStartOneEngine) {
  ReleaseStandin::Behaviour paced{.archive = testing::build_engine_archive(standin_executable())};
  paced.chunk_size = paced.archive.size() / 4 + 1;
  paced.chunk_pause = std::chrono::milliseconds(100);
  ReleaseStandin release(paced);
  const std::string address = closed_address();
  Host host("http://" + address, release.base_url());

  for (const auto& reply : at_once(host.client, "run_engine_setup", 2)) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "null");
  }
  const auto requests = release.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string("/v0.31.1/") + kAsset), 1)
      << "one download";
  EXPECT_TRUE(answers(address));
  const auto children = children_of(host.process.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(host.process.terminate(SIGTERM), 0);
  EXPECT_FALSE(exists(children[0]));
}

TEST(EngineStartsOneAtATime, TheExitEndsASetupAndTheOneWaitingForIt) {
  // A download that would take a minute.
  ReleaseStandin::Behaviour slow{.archive = testing::build_engine_archive("#!/bin/sh\n")};
  slow.chunk_size = slow.archive.size() / 30 + 1;
  slow.chunk_pause = std::chrono::seconds(2);
  ReleaseStandin release(slow);
  Host host("http://" + closed_address(), release.base_url());

  std::vector<testing::HostReply> replies(2);
  std::thread first([&] { replies[0] = host.client.invoke("run_engine_setup", "{}", 60); });
  // The download has begun writing its archive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(host.engine_dir() / kAsset) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fs::exists(host.engine_dir() / kAsset));
  std::thread second([&] { replies[1] = host.client.invoke("run_engine_setup", "{}", 60); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the second is waiting

  const auto ending = host.process.terminate_within(SIGTERM, std::chrono::seconds(30));
  first.join();
  second.join();
  EXPECT_TRUE(ending.in_time);
  EXPECT_EQ(host.process.next_line(std::chrono::seconds(5)),
            "exit handled, 0 command(s) still running");
  EXPECT_EQ(release.requests().size(), 1u) << "the waiting setup downloaded nothing";
  // A stop is not a reason to keep what the download wrote: a setup is never resumed.
  EXPECT_FALSE(fs::exists(host.engine_dir() / kAsset)) << "the cut download's archive is removed";
  EXPECT_FALSE(fs::exists(host.dir.path() / kUnpacking));
  for (const auto& reply : replies) {
    // Answered before the host ended, or cut off with it; never a download's failure.
    if (reply.status != 0) {
      EXPECT_EQ(reply.body, "\"The application is closing.\"");
    }
  }
}

TEST(PullRequiredModelsThroughHost, EmbeddingModelFirstThenGenerationModel) {
  OllamaStandin server;
  ASSERT_TRUE(server.start());
  ReleaseStandin release({});
  Host host(server.url(), release.base_url(),
            {.env = {"QUORVANE_EMBED_MODEL=embed-x", "QUORVANE_GEN_MODEL=gen-y"}});
  testing::EventRecorder recorder(host.client);

  EXPECT_EQ(host.client.ok("pull_required_models", "{}", 60), nullptr);
  const auto events = recorder.wait_for(
      [](const auto& all) {
        return std::count_if(all.begin(), all.end(), [](const HostEvent& e) {
                 return e.data.find("\"success\"") != std::string::npos;
               }) >= 2;
      },
      std::chrono::seconds(5));
  std::vector<std::string> models;
  for (const auto& event : events) {
    ASSERT_EQ(event.name, "model-pull-progress");
    const std::string model = Json::parse(event.data)["model"];
    if (models.empty() || models.back() != model) models.push_back(model);
  }
  EXPECT_EQ(models, (std::vector<std::string>{"embed-x", "gen-y"}));
  EXPECT_EQ(server.request_count("/api/pull"), 2);
  EXPECT_NE(server.last_body("/api/pull").find("gen-y"), std::string::npos);

  // A failed first pull ends the command: the generation model is not asked for.
  testing::RouteSwitches broken;
  broken.status = 500;
  server.set_route("/api/pull", broken);
  EXPECT_EQ(host.client.refused("pull_required_models"),
            "Ollama pull HTTP 500 Internal Server Error for embed-x");
  EXPECT_EQ(server.request_count("/api/pull"), 3);
}

TEST(PullRequiredModelsThroughHost, AnUnreachableServerGivesTheFirstPullsText) {
  ReleaseStandin release({});
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  Host host(url, release.base_url(), {.env = {"QUORVANE_EMBED_MODEL=embed-x"}});
  EXPECT_EQ(host.client.refused("pull_required_models"),
            "Could not reach Ollama to pull embed-x: error sending request for url (" + url +
                "/api/pull)");
}

}  // namespace
}  // namespace quorvane

// The test host as a browser or curl meets it: a real child process on loopback, real HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/open_files.h"
#include "common/file_lock.h"
#include "common/json.h"
#include "db/encrypted_database.h"
#include "host_process.h"
#include "host_server.h"
#include "lib/app.h"
#include "lib/logo.h"

namespace quorvane {
namespace {

using testing::HostProcess;
using testing::TempDir;

struct Reply {
  int status = 0;
  std::string body;
};

// A host started once for the suite, on a fresh data directory.
class TestHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    host_ = new HostProcess(dir_->path());
    std::smatch match;
    static const std::regex kLine(R"(listening http://127\.0\.0\.1:(\d+) token=([0-9a-f]{32}))");
    ASSERT_TRUE(std::regex_match(host_->line(), match, kLine)) << host_->line();
    port_ = std::stoi(match[1]);
    token_ = match[2];
  }
  static void TearDownTestSuite() {
    delete host_;
    delete dir_;
  }

  static httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  static httplib::Headers auth(const std::string& token = token_) {
    return {{"Authorization", "Bearer " + token}};
  }
  static Reply post(const std::string& path, const std::string& body,
                    const httplib::Headers& headers = auth()) {
    auto result = client().Post(path.c_str(), headers, body, "application/json");
    if (!result) return {0, httplib::to_string(result.error())};
    return {result->status, result->body};
  }
  static Reply invoke(const std::string& command, const std::string& args = "{}") {
    return post("/invoke/" + command, args);
  }
  static Json ok(const std::string& command, const std::string& args = "{}") {
    const Reply reply = invoke(command, args);
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json();
  }
  // The error text of a 400 answer (a JSON string).
  static std::string refused(const std::string& command, const std::string& args = "{}") {
    const Reply reply = invoke(command, args);
    EXPECT_EQ(reply.status, 400) << command << ": " << reply.body;
    return reply.status == 400 ? Json::parse(reply.body).get<std::string>() : std::string();
  }

  static TempDir* dir_;
  static HostProcess* host_;
  static int port_;
  static std::string token_;
};

TempDir* TestHostTest::dir_ = nullptr;
HostProcess* TestHostTest::host_ = nullptr;
int TestHostTest::port_ = 0;
std::string TestHostTest::token_;

TEST_F(TestHostTest, EveryEndpointButThePublicFilesNeedsTheToken) {
  const std::string wrong(32, '0');
  EXPECT_EQ(post("/invoke/list_matters", "{}", {}).status, 401);
  EXPECT_EQ(post("/invoke/list_matters", "{}", auth(wrong)).status, 401);
  EXPECT_EQ(post("/invoke/list_matters", "{}", {{"Authorization", token_}}).status, 401);
  EXPECT_EQ(post("/dialog", R"({"open":null,"save":null})", {}).status, 401);
  EXPECT_EQ(client().Get("/events")->status, 401);
  EXPECT_EQ(client().Get("/")->status, 401);
  EXPECT_EQ(client().Get(("/?token=" + wrong).c_str())->status, 401);

  auto page = client().Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  const auto bridge = page->body.find("__QUORVANE__");
  ASSERT_NE(bridge, std::string::npos);
  const auto first_page_script = page->body.find("<script", page->body.find("</script>"));
  EXPECT_TRUE(first_page_script == std::string::npos || first_page_script > bridge)
      << "the bridge must come before the page's own scripts";

  // The bundle the page refers to is public and served without the token.
  std::smatch script;
  if (std::regex_search(page->body, script, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) {
    auto bundle = client().Get(script[1].str().c_str());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->status, 200);
    EXPECT_EQ(bundle->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
  }
  EXPECT_EQ(client().Get("/assets/no-such-file.js")->status, 404);
}

// A plain TCP connection to the host, for clients that httplib would not be: ones that
// stay idle, never read, or announce a body they do not send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives until `until` is seen, the peer closes, or `limit` passes.
  std::string receive(std::string_view until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(got));
    }
    return received_;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

TEST_F(TestHostTest, OpenStreamsAndIdleConnectionsDoNotHoldUpCommands) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 8; ++i) {
    auto stream = std::make_unique<RawConnection>(port_);
    ASSERT_TRUE(stream->connected());
    ASSERT_TRUE(stream->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             token_ + "\r\n\r\n"));
    // Being served: the stream's first frame has arrived.
    ASSERT_NE(stream->receive(": connected", std::chrono::seconds(10)).find(": connected"),
              std::string::npos)
        << "stream " << i;
    held.push_back(std::move(stream));
  }
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));  // connected, never a byte sent
    ASSERT_TRUE(held.back()->connected());
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ok("list_matters").is_array());
  // Well inside the time an idle connection is allowed before it is dropped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(TestHostTest, AWrongTokenIsRefusedBeforeTheBodyIsRead) {
  for (const std::string path : {"/invoke/list_matters", "/dialog", "/anything"}) {
    SCOPED_TRACE(path);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    // 100 MB announced, none of it sent: only an answer from the head can arrive.
    ASSERT_TRUE(connection.send("POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                std::string(32, '0') +
                                "\r\nContent-Type: application/json\r\n"
                                "Content-Length: 104857600\r\n\r\n{"));
    const std::string reply = connection.receive("\r\n\r\n", std::chrono::seconds(3));
    EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply;
  }
}

TEST_F(TestHostTest, AMillionLevelsDeepIsAnArgumentErrorAndTheHostGoesOn) {
  const std::string deep =
      R"({"matterId":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  EXPECT_EQ(refused("list_documents", deep),
            "invalid args `matterId` for command `list_documents`: nested deeper than 512 levels "
            "at line 1, column 524");
  EXPECT_TRUE(ok("list_matters").is_array());
}

TEST_F(TestHostTest, NewDirectoryListsTheDemoMattersNewestFirst) {
  const Json matters = ok("list_matters");
  ASSERT_GE(matters.size(), 3u);
  std::vector<std::string> names;
  for (const auto& m : matters) names.push_back(m["name"]);
  const std::vector<std::string> demo = {"Estate of R. Vellan", "Acme \u2014 Series A",
                                         "Tallard v. Meridian"};
  EXPECT_TRUE(std::search(names.begin(), names.end(), demo.begin(), demo.end()) != names.end());
  for (std::size_t i = 1; i < matters.size(); ++i) {
    EXPECT_GE(matters[i - 1]["createdAt"].get<std::string>(),
              matters[i]["createdAt"].get<std::string>());
  }
}

TEST_F(TestHostTest, CreateMatterKeepsBlanks) {
  const Json created = ok("create_matter", R"({"name":"  Tallard appeal  "})");
  EXPECT_EQ(created["name"], "  Tallard appeal  ");
  EXPECT_EQ(ok("list_matters")[0]["id"], created["id"]);
}

TEST_F(TestHostTest, DeleteMatterOfUnknownIdAnswersNullAndIsAudited) {
  const Reply reply = invoke("delete_matter", R"({"matterId":"unknown-matter-id"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "null");
  const Json entry = ok("list_audit_log", R"({"limit":1})")[0];
  EXPECT_EQ(entry["action"], "matter_deleted");
  EXPECT_EQ(entry["detail"], "unknown-matter-id");
  EXPECT_TRUE(entry["matterId"].is_null());
}

TEST_F(TestHostTest, AuditLogLimitIsClamped) {
  while (ok("list_audit_log", R"({"limit":1000})").size() < 205) {
    ok("delete_matter", R"({"matterId":"filler"})");
  }
  const std::pair<std::string, std::size_t> cases[] = {
      {"{}", 200}, {R"({"limit":null})", 200}, {R"({"limit":0})", 1}, {R"({"limit":-5})", 1}};
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(ok("list_audit_log", args).size(), expected) << args;
  }
  const std::size_t all = ok("list_audit_log", R"({"limit":5000})").size();
  EXPECT_GE(all, 205u);
  EXPECT_LE(all, 1000u);
}

TEST_F(TestHostTest, DispatcherTextsArriveAsJsonStrings) {
  const Reply reply = invoke("list_documents");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "\"invalid args `matterId` for command `list_documents`: command list_documents "
            "missing required key matterId\"");
  EXPECT_EQ(refused("List_matters"), "Command List_matters not found");
  EXPECT_EQ(refused("list_matters%20"), "Command list_matters  not found");
  EXPECT_EQ(refused("open_vault", R"({"documentId":"x","snippet":null})"),
            "Command open_vault not found");
}

TEST_F(TestHostTest, SaveSettingsWithoutGoogleModelChangesNothing) {
  const Json before = ok("get_settings");
  EXPECT_EQ(refused("save_settings",
                    R"({"input":{"ollamaUrl":"http://x:1","genModel":"g","embedModel":"e",)"
                    R"("cloudEnabled":true,"cloudProvider":"openai","claudeModel":"c",)"
                    R"("openaiModel":"o","claudeApiKey":"sk-never-stored"}})"),
            "invalid args `input` for command `save_settings`: missing field `googleModel`");
  EXPECT_EQ(ok("get_settings"), before);
}

TEST_F(TestHostTest, SaveSettingsNormalisesTheProviderAndShowsKeyHints) {
  const Json view =
      ok("save_settings",
         R"({"input":{"ollamaUrl":" http://127.0.0.1:11434 ","genModel":"qwen3:8b",)"
         R"("embedModel":"nomic-embed-text","cloudEnabled":true,"cloudProvider":"OpenAI",)"
         R"("claudeModel":"claude-opus-4-8","openaiModel":"gpt-5","googleModel":"gemini-2.5-pro",)"
         R"("claudeApiKey":"  sk-ant-secret-wxyz  ","openaiApiKey":"abc","googleApiKey":null}})");
  EXPECT_EQ(view["cloudProvider"], "anthropic");
  EXPECT_EQ(view["ollamaUrl"], "http://127.0.0.1:11434");
  EXPECT_EQ(view["hasClaudeKey"], true);
  EXPECT_EQ(view["claudeKeyHint"], "\u2026wxyz");
  EXPECT_EQ(view["hasOpenaiKey"], true);
  EXPECT_EQ(view["openaiKeyHint"], "");
  EXPECT_EQ(view["hasGoogleKey"], false);
  EXPECT_EQ(ok("get_settings"), view);
}

TEST_F(TestHostTest, SetLogoRefusesAGifAndAnEmptyFile) {
  TempDir files;
  const std::pair<std::string, std::string> cases[] = {
      {"mark.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)},
      {"empty.png", ""},
  };
  const Json before = ok("get_settings");
  for (const auto& [name, bytes] : cases) {
    std::ofstream(files.path() / name, std::ios::binary) << bytes;
    const std::string text =
        refused("set_logo", Json{{"path", (files.path() / name).string()}}.dump());
    EXPECT_EQ(text,
              "That file doesn't look like a supported image (PNG or JPEG). Try a different "
              "file.");
    EXPECT_EQ(text.size(), 82u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "logo.bin"));
  EXPECT_EQ(ok("get_settings"), before);
}

TEST_F(TestHostTest, DialogAnswersAreSetAheadAndUsedOnce) {
  ASSERT_EQ(post("/dialog", R"({"open":["/tmp/a.pdf","/tmp/b.md"],"save":"/tmp/out.pdf"})").status,
            200);
  EXPECT_EQ(ok("dialog.open", R"({"multiple":true,"filters":[]})"),
            Json::parse(R"(["/tmp/a.pdf","/tmp/b.md"])"));
  EXPECT_TRUE(ok("dialog.open", R"({"multiple":true,"filters":[]})").is_null());
  EXPECT_EQ(ok("dialog.save", R"({"defaultName":"x.pdf","filters":[]})"), "/tmp/out.pdf");
  EXPECT_TRUE(ok("dialog.save", R"({"defaultName":"x.pdf","filters":[]})").is_null());

  ASSERT_EQ(post("/dialog", R"({"open":["/tmp/logo.png"],"save":null})").status, 200);
  EXPECT_EQ(ok("dialog.open", R"({"multiple":false,"filters":[]})"), "/tmp/logo.png");
  EXPECT_EQ(post("/dialog", R"({"open":"/tmp/not-a-list"})").status, 400);
}

TEST(TestHostProcessTest, ExitSignalsEndTheHostCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    HostProcess host(dir.path());
    ASSERT_EQ(host.line().rfind("listening http://127.0.0.1:", 0), 0u) << host.line();
    EXPECT_EQ(host.terminate(signal), 0) << "signal " << signal;
  }
}

// A start that waits for a lock another process holds (another start on its folder, or a
// first start making the database key) ends within moments of an exit signal, as after any
// other exit, and touches no database. The host keeps no key (`--keychain memory`), so it
// always takes the key's lock, in a user data folder of its own.
TEST(TestHostProcessTest, AnExitSignalEndsAStartThatWaitsForALock) {
  struct Case {
    const char* lock;
    int signal;
  };
  const Case cases[] = {
      {"startup", SIGTERM}, {"startup", SIGINT}, {"key", SIGTERM}, {"key", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lock) + " lock, signal " + std::to_string(c.signal));
    TempDir data, user_data;
    const std::filesystem::path user_dir = user_data.path() / "legal.quorvane.app";
    std::filesystem::create_directories(user_dir);
    const std::filesystem::path lock_path =
        std::string(c.lock) == "startup" ? data.path() / kStartupLockName : user_dir / kKeyLockName;
    auto held = FileLock::acquire(lock_path, std::chrono::seconds(1));
    ASSERT_TRUE(held) << held.error();

    HostProcess host(data.path(), /*memory_keychain=*/true, {},
                     {"XDG_DATA_HOME=" + user_data.path().string()});
    ASSERT_TRUE(testing::wait_until_open(host.pid(), lock_path, 1, std::chrono::seconds(60)))
        << "the host never came to wait for " << lock_path;
    const auto ending = host.terminate_within(c.signal, std::chrono::seconds(30));
    std::printf("%s lock, signal %d: ended %lld ms after it\n", c.lock, c.signal,
                static_cast<long long>(ending.took.count()));
    EXPECT_TRUE(ending.in_time) << "still waiting 30 s after the signal";
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(host.next_line(std::chrono::seconds(5)), "exit handled, 0 command(s) still running");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "quorvane.db"));
  }
}

// CRC-32 as PNG chunks carry it.
std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A PNG that declares `side` × `side` grey pixels: its signature, header and end. A reader
// that decodes before looking at the size spends its time (and gigabytes) on it.
std::string png_declaring(std::uint32_t side) {
  auto chunk = [](std::string_view type, const std::string& data) {
    const std::string body = std::string(type) + data;
    return big_endian(static_cast<std::uint32_t>(data.size())) + body + big_endian(png_crc(body));
  };
  const std::string header =
      big_endian(side) + big_endian(side) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IEND", "");
}

TEST(TestHostProcessTest, SetLogoAnswersAtOnceForWhatIsNoLogoAndTheHostStillStops) {
  TempDir dir, files;
  HostProcess host(dir.path());
  std::smatch match;
  static const std::regex kLine(R"(listening http://127\.0\.0\.1:(\d+) token=([0-9a-f]{32}))");
  const std::string line = host.line();
  ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
  httplib::Client client("127.0.0.1", std::stoi(match[1]));
  client.set_read_timeout(20, 0);
  const httplib::Headers auth = {{"Authorization", "Bearer " + match[2].str()}};

  ASSERT_EQ(::mkfifo((files.path() / "pipe.png").c_str(), 0600), 0);
  std::ofstream(files.path() / "huge.png", std::ios::binary) << png_declaring(16000);
  const std::pair<std::string, std::string> cases[] = {
      {(files.path() / "pipe.png").string(), "Could not read that file: not a regular file"},
      {"/dev/zero", "Could not read that file: not a regular file"},
      {files.path().string(), "Could not read that file: Is a directory"},
      {(files.path() / "huge.png").string(), std::string(kUnsupportedImageText)},
  };
  auto settings = [&] {
    return client.Post("/invoke/get_settings", auth, "{}", "application/json")->body;
  };
  const std::string before = settings();
  for (const auto& [path, expected] : cases) {
    auto reply =
        client.Post("/invoke/set_logo", auth, Json{{"path", path}}.dump(), "application/json");
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 400) << path;
    EXPECT_EQ(Json::parse(reply->body), expected) << path;
  }
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logo.bin"));
  EXPECT_EQ(host.terminate(SIGTERM), 0);
}

TEST(TestHostProcessTest, SetupFailureIsReportedAndEndsTheProcess) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "not a directory";
  HostProcess host(dir.path() / "file");
  EXPECT_EQ(host.line(), "") << "nothing is printed on standard output";
  EXPECT_EQ(host.terminate(0), 1);
}

TEST(TestHostEventsTest, EventsReachEverySubscriberAsServerSentEvents) {
  TempDir dir;
  TestHostServer server(dir.path(), "secret-token");
  auto port = server.bind(0);
  ASSERT_TRUE(port);
  std::thread serving([&] { server.serve(); });

  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  bool connected = false;
  std::thread subscriber([&] {
    httplib::Client client("127.0.0.1", *port);
    client.set_read_timeout(30, 0);
    client.Get("/events", {{"Authorization", "Bearer secret-token"}},
               [&](const char* data, std::size_t length) {
                 std::lock_guard lock(mutex);
                 received.append(data, length);
                 connected = true;
                 changed.notify_all();
                 return received.find("event: done") == std::string::npos;
               });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return connected; }));
  }
  server.emit_event("model-pull-progress",
                    R"({"model":"qwen3:8b","status":"pulling","completed":5,"total":10})");
  server.emit_event("done", "null");
  subscriber.join();
  server.stop();
  serving.join();

  EXPECT_NE(received.find("event: model-pull-progress\ndata: "
                          R"({"model":"qwen3:8b","status":"pulling","completed":5,"total":10})"
                          "\n\n"),
            std::string::npos)
      << received;
}

}  // namespace
}  // namespace quorvane

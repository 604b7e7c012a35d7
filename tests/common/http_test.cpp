#include "common/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_proxy.h"
#include "loopback_server.h"
#include "private_mounts.h"

namespace quorvane::http {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::FakeProxy;
using quorvane::testing::LoopbackServer;
using quorvane::testing::ScopedProxyEnvironment;
using quorvane::testing::unused_loopback_port;

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Serves `body` on /ok, counting each request in `reached` when given (it must outlive the
// server).
LoopbackServer& serve_ok(LoopbackServer& server, std::string body,
                         std::atomic<int>* reached = nullptr) {
  server.server().Get(
      "/ok", [body = std::move(body), reached](const httplib::Request&, httplib::Response& res) {
        if (reached != nullptr) ++*reached;
        res.set_content(body, "text/plain");
      });
  return server;
}

// Routes shared by the cases below.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("x-check") + "|" + req.get_header_value("content-type") +
                          "|" + req.body,
                      "text/plain");
    });
    s.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    // A 307 to the location a test put in redirect_to_.
    s.Get("/to", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(redirect_mutex_);
      res.set_redirect(redirect_to_, 307);
    });
    // /bytes/<n>/length and /bytes/<n>/chunked: n bytes "b", status 201.
    s.Get(R"(/bytes/(\d+)/(length|chunked))", [](const httplib::Request& req,
                                                 httplib::Response& res) {
      const std::string body(std::stoul(req.matches[1]), 'b');
      res.status = 201;
      if (req.matches[2] == "length") {
        res.set_content(body, "text/plain");
        return;
      }
      res.set_chunked_content_provider("text/plain", [body](std::size_t offset,
                                                            httplib::DataSink& sink) {
        if (offset < body.size()) {
          return sink.write(body.data() + offset, std::min<std::size_t>(400, body.size() - offset));
        }
        sink.done();
        return true;
      });
    });
    // Three chunks, 50 ms apart, each flushed on its own.
    s.Get("/chunks", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
            const int index = static_cast<int>(offset / 3);
            if (index == 3) {
              sink.done();
              return true;
            }
            if (index > 0 && !server_.hold_for(50ms)) return false;
            const std::string piece = "c" + std::to_string(index) + ";";
            return sink.write(piece.data(), piece.size());
          });
    });
    // Head at once, then a body that never comes.
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("x", 1);
                                         server_.hold_forever();
                                         return false;
                                       });
    });
    // No head at all.
    s.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
      server_.hold_forever();
      res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server_.start());
  }

  std::mutex redirect_mutex_;
  std::string redirect_to_;
  LoopbackServer server_;
};

TEST_F(HttpTest, RefusedConnectionIsASendingFailureNamingTheUrl) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/api/tags";
  const Outcome outcome = fetch(get(url));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure->kind, FailureKind::Send);
  EXPECT_EQ(outcome.failure->text, "error sending request for url (" + url + ")");
}

TEST_F(HttpTest, StatusesAndBodies) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/ok", 200, "hello"},
      {"/status/404", 404, "body of 404"},
      {"/status/500", 500, "body of 500"},
      {"/status/599", 599, "body of 599"},
      {"/moved", 200, "hello"},  // the redirect is followed; its own head is not reported
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome outcome = fetch(get(server_.url() + c.path));
    ASSERT_TRUE(outcome.ok()) << outcome.failure->text;
    EXPECT_EQ(outcome.head.status, c.status);
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_EQ(outcome.head.content_length, c.body.size());
  }
}

TEST_F(HttpTest, BodyIsLeftUnreadWhenTheCallerDeclinesIt) {
  const Outcome outcome =
      fetch(get(server_.url() + "/status/500"), [](int status) { return status < 300; });
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.head.status, 500);
  EXPECT_EQ(outcome.body, "");
}

TEST_F(HttpTest, PostSendsBodyAndHeaders) {
  Request request = get(server_.url() + "/echo");
  request.method = "POST";
  request.headers = {{"content-type", "application/json"}, {"x-check", "yes"}};
  request.body = R"({"a":1})";
  const Outcome outcome = fetch(request);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.body, R"(yes|application/json|{"a":1})");
}

TEST_F(HttpTest, RequestsThatWouldBreakTheWireFormatAreNotBuilt) {
  std::vector<Request> requests(6, get(server_.url() + "/ok"));
  requests[0].headers = {{"x-api-key", "secret\r\nx-injected: 1"}};
  requests[1].headers = {{"bad:name", "v"}};
  requests[2].url = "not a url at all";
  requests[3].url = "ftp://127.0.0.1/file";
  // An address without a scheme is no URL, even where a server listens.
  requests[4].url = server_.url().substr(std::string("http://").size()) + "/ok";
  requests[5].url = "localhost:" + std::to_string(server_.port()) + "/ok";
  for (const auto& request : requests) {
    const Outcome outcome = fetch(request);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure->kind, FailureKind::Build);
    EXPECT_EQ(outcome.failure->text, "builder error");
  }
}

// A body up to the limit is read; one byte more fails as a body failure that keeps the head,
// whether the length was declared or not. stream() leaves bounding to its caller.
TEST_F(HttpTest, BodyLimitOfAWholeRead) {
  constexpr std::size_t kLimit = 1000;
  const std::string over_limit_text =
      "error reading response body: the body is longer than the limit of 1000 bytes";
  struct Case {
    std::size_t size;
    bool chunked;
    bool ok;
  };
  const std::vector<Case> cases = {
      {kLimit, false, true},     {kLimit + 1, false, false}, {kLimit, true, true},
      {kLimit + 1, true, false}, {0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
    Request request = get(server_.url() + "/bytes/" + std::to_string(c.size) +
                          (c.chunked ? "/chunked" : "/length"));
    request.body_limit = kLimit;
    const Outcome outcome = fetch(request);
    EXPECT_EQ(outcome.head.status, 201);
    if (c.ok) {
      ASSERT_TRUE(outcome.ok()) << outcome.failure->text;
      EXPECT_EQ(outcome.body, std::string(c.size, 'b'));
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure->kind, FailureKind::Body);
    EXPECT_TRUE(outcome.failure->over_limit);
    EXPECT_EQ(outcome.failure->text, over_limit_text);
    EXPECT_EQ(outcome.body, "");
  }

  Request request = get(server_.url() + "/bytes/3000/chunked");
  request.body_limit = kLimit;
  std::size_t streamed = 0;
  StreamHandlers handlers;
  handlers.on_chunk = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  EXPECT_TRUE(stream(request, handlers).ok());
  EXPECT_EQ(streamed, 3000U);
  EXPECT_EQ(body_limit_text(kDefaultBodyLimit), "the body is longer than the limit of 64 MiB");
}

// A request whose headers carry a secret follows a redirect only within its own scheme, host
// and port; one to another port ends before anything reaches that port. A request without
// a secret follows anywhere (release downloads move to a storage host).
TEST_F(HttpTest, SecretsFollowRedirectsOnlyWithinTheirOrigin) {
  LoopbackServer elsewhere;
  std::atomic<int> reached{0};
  serve_ok(elsewhere, "elsewhere", &reached);
  ASSERT_TRUE(elsewhere.start());
  const std::string other_port = std::to_string(elsewhere.port());
  struct Case {
    std::string location;
    bool secret;
    std::string body;  // empty: a sending failure
  };
  const std::vector<Case> cases = {
      {"/ok", true, "hello"},
      {server_.url() + "/ok", true, "hello"},
      {"HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/ok", true, "hello"},
      {elsewhere.url() + "/ok", true, ""},
      {"//127.0.0.1:" + other_port + "/ok", true, ""},
      {"http://localhost:" + std::to_string(server_.port()) + "/ok", true, ""},
      {elsewhere.url() + "/ok", false, "elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + (c.secret ? " with a secret" : ""));
    const int reached_before = reached.load();
    {
      std::lock_guard lock(redirect_mutex_);
      redirect_to_ = c.location;
    }
    Request request = get(server_.url() + "/to");
    request.headers = {{"x-api-key", "secret"}};
    request.headers_carry_secret = c.secret;
    const Outcome outcome = fetch(request);
    if (c.body.empty()) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.failure->kind, FailureKind::Send);
      EXPECT_EQ(outcome.failure->text, sending_error_text(request.url));
      EXPECT_EQ(reached.load(), reached_before);
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.failure->text;
      EXPECT_EQ(outcome.head.status, 200);
      EXPECT_EQ(outcome.body, c.body);
    }
  }
}

TEST_F(HttpTest, ChunkedBodyArrivesPieceByPieceAfterTheHead) {
  std::vector<std::string> events;
  StreamHandlers handlers;
  handlers.on_head = [&](const Head& head) {
    events.push_back("head " + std::to_string(head.status));
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    events.emplace_back(chunk);
    return true;
  };
  const Outcome outcome = stream(get(server_.url() + "/chunks"), handlers);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "c0;", "c1;", "c2;"}));
  EXPECT_EQ(outcome.body, "");
}

TEST_F(HttpTest, CallerCanEndTheStreamEarlyWithoutAFailure) {
  int chunks = 0;
  StreamHandlers handlers;
  handlers.on_chunk = [&](std::string_view) { return ++chunks < 1; };
  const Outcome outcome = stream(get(server_.url() + "/stall-body"), handlers);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(outcome.head.status, 200);
}

TEST_F(HttpTest, TimeLimitBeforeTheHeadIsASendingFailure) {
  Request request = get(server_.url() + "/stall-head");
  request.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = fetch(request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure->kind, FailureKind::Send);
  EXPECT_EQ(outcome.failure->text, sending_error_text(request.url));
}

TEST_F(HttpTest, TimeLimitWhileReadingIsABodyFailureWithTheClientsDescription) {
  Request request = get(server_.url() + "/stall-body");
  request.timeout = 200ms;
  const Outcome outcome = fetch(request);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure->kind, FailureKind::Body);
  EXPECT_EQ(outcome.head.status, 200);
  EXPECT_TRUE(outcome.failure->text.starts_with("error reading response body: "))
      << outcome.failure->text;
  EXPECT_NE(outcome.failure->text.find("imed out"), std::string::npos) << outcome.failure->text;
}

TEST_F(HttpTest, StopRequestEndsAStalledTransferPromptly) {
  for (const std::string path : {"/stall-head", "/stall-body"}) {
    SCOPED_TRACE(path);
    std::stop_source source;
    Request request = get(server_.url() + path);
    request.stop = source.get_token();
    std::thread stopper([&] {
      std::this_thread::sleep_for(150ms);
      source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = fetch(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();
    // 150 ms until the stop, then well within the ~100 ms the transfer promises.
    EXPECT_LT(elapsed, 600ms);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure->kind, path == "/stall-head" ? FailureKind::Send : FailureKind::Body);
  }
}

TEST_F(HttpTest, AlreadyStoppedTransferFailsWithoutWaiting) {
  std::stop_source source;
  source.request_stop();
  Request request = get(server_.url() + "/stall-head");
  request.stop = source.get_token();
  const Outcome outcome = fetch(request);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure->kind, FailureKind::Send);
}

// Each variable that names a proxy, tried alone with no no_proxy.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};

// Fetches each URL with each proxy variable pointing at a fake proxy; a URL routed through the
// proxy must come back from it (the request line naming the whole URL), the others straight
// from `direct_body`'s server, with not one connection to the proxy.
enum class Route {
  Proxy,
  Direct,
  // Never the proxy: straight to the server when the system's resolver maps the name to this
  // machine, else a sending failure. libcurl itself connects localhost and every name under it
  // to loopback, but hands a name written with a trailing dot to the resolver, and this
  // machine's may not know it.
  DirectIfResolved,
};
struct ProxyCase {
  std::string url;
  Route route;
};
void expect_proxy_use(const std::vector<ProxyCase>& cases, const std::string& direct_body) {
  for (const char* variable : kProxyVariables) {
    SCOPED_TRACE(variable);
    FakeProxy proxy;
    ASSERT_TRUE(proxy.start());
    const ScopedProxyEnvironment environment(variable, proxy.url());
    std::vector<std::string> expected_lines;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      const Outcome outcome = fetch(get(c.url));
      if (c.route == Route::DirectIfResolved && !outcome.ok()) {
        EXPECT_EQ(outcome.failure->kind, FailureKind::Send);
        continue;
      }
      ASSERT_TRUE(outcome.ok()) << outcome.failure->text;
      EXPECT_EQ(outcome.body, c.route == Route::Proxy ? "via proxy" : direct_body);
      if (c.route == Route::Proxy) expected_lines.push_back("GET " + c.url + " HTTP/1.1");
    }
    EXPECT_EQ(proxy.request_lines(), expected_lines);
    EXPECT_EQ(proxy.connections(), static_cast<int>(expected_lines.size()));
  }
}

// A request to this machine never goes to a proxy, however its host is written (any case, any
// IPv4 form, escaped, a name under localhost, a trailing dot); a host that only looks like one
// (a prefix, a name that merely ends in "localhost", a user name before the "@") is another
// host and goes to the proxy as usual.
TEST(HttpProxyTest, LoopbackIsNeverProxiedOtherHostsAre) {
  LoopbackServer direct;
  ASSERT_TRUE(serve_ok(direct, "hello").start());
  const std::string port = std::to_string(direct.port());
  expect_proxy_use(
      {
          {"http://127.0.0.1:" + port + "/ok", Route::Direct},
          {"http://localhost:" + port + "/ok", Route::Direct},
          {"http://LocalHost:" + port + "/ok", Route::Direct},
          {"http://127.1:" + port + "/ok", Route::Direct},
          {"http://0x7f000001:" + port + "/ok", Route::Direct},
          {"http://%6c%6F%63alhost:" + port + "/ok", Route::Direct},
          // Names under localhost, which libcurl connects to loopback itself.
          {"http://foo.localhost:" + port + "/ok", Route::Direct},
          {"http://A.B.LocalHost:" + port + "/ok", Route::Direct},
          // The absolute forms, with a trailing dot.
          {"http://localhost.:" + port + "/ok", Route::DirectIfResolved},
          {"http://A.B.LocalHost.:" + port + "/ok", Route::DirectIfResolved},
          {"http://127.0.0.1.:" + port + "/ok", Route::DirectIfResolved},
          {"http://0x7f000001.:" + port + "/ok", Route::DirectIfResolved},
          {"http://quorvane.invalid/ok", Route::Proxy},
          {"http://127.0.0.1.quorvane.invalid:" + port + "/ok", Route::Proxy},
          {"http://localhost.quorvane.invalid/ok", Route::Proxy},
          {"http://localhost.quorvane.invalid./ok", Route::Proxy},
          {"http://notlocalhost/ok", Route::Proxy},
          {"http://128.0.0.1:" + port + "/ok", Route::Proxy},
          {"http://128.0.0.1.:" + port + "/ok", Route::Proxy},
      },
      "hello");
  // The same, hidden behind a user name: the host is what follows the "@".
  FakeProxy proxy;
  ASSERT_TRUE(proxy.start());
  const ScopedProxyEnvironment environment("http_proxy", proxy.url());
  const Outcome outcome = fetch(get("http://127.0.0.1:" + port + "@quorvane.invalid/ok"));
  ASSERT_TRUE(outcome.ok()) << outcome.failure->text;
  EXPECT_EQ(outcome.body, "via proxy");
  EXPECT_EQ(proxy.connections(), 1);
}

TEST(HttpProxyTest, Ipv6LoopbackIsNeverProxied) {
  LoopbackServer direct;
  if (!serve_ok(direct, "hello").start(0, "::1"))
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string port = std::to_string(direct.port());
  expect_proxy_use({{"http://[::1]:" + port + "/ok", Route::Direct},
                    {"http://[0:0:0:0:0:0:0:1]:" + port + "/ok", Route::Direct}},
                   "hello");
}

// libcurl itself reads only the lower-case http_proxy; the upper-case form must work too
// (covered above); no_proxy in either case still exempts the hosts it names: such a request
// goes straight to its host, here one that cannot resolve, and never reaches the proxy.
TEST(HttpProxyTest, NoProxyInEitherCaseBypassesTheProxy) {
  for (const char* no_proxy_name : {"no_proxy", "NO_PROXY"}) {
    SCOPED_TRACE(no_proxy_name);
    FakeProxy proxy;
    ASSERT_TRUE(proxy.start());
    const ScopedProxyEnvironment environment("HTTP_PROXY", proxy.url());
    ::setenv(no_proxy_name, "quorvane.invalid", 1);
    const Outcome exempt = fetch(get("http://quorvane.invalid/ok"));
    ASSERT_FALSE(exempt.ok());
    EXPECT_EQ(exempt.failure->kind, FailureKind::Send);
    EXPECT_EQ(proxy.connections(), 0);
    const Outcome other = fetch(get("http://other.quorvane-test.invalid/ok"));
    ASSERT_TRUE(other.ok()) << other.failure->text;
    EXPECT_EQ(other.body, "via proxy");
  }
}

// An IPv4 address of this machine outside loopback (an interface that is up), if any.
std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The no-proxy choice holds for the whole exchange, so a request to this machine follows a
// redirect only to this machine, however either host is written: one to another host ends
// before anything is sent there (here a server on this machine's own network address, which
// the exchange could reach but must not), with or without a proxy in the environment.
TEST_F(HttpTest, LoopbackRequestsFollowRedirectsOnlyOnTheMachine) {
  LoopbackServer on_machine;
  ASSERT_TRUE(serve_ok(on_machine, "hello").start());
  const auto network_address = non_loopback_ipv4();
  LoopbackServer off_loopback;
  std::atomic<int> reached{0};
  serve_ok(off_loopback, "off loopback", &reached);
  const bool off_loopback_served = network_address && off_loopback.start(0, *network_address);
  FakeProxy proxy;
  ASSERT_TRUE(proxy.start());
  struct Case {
    std::string location;
    std::string body;  // empty: a sending failure
  };
  const std::string on_machine_port = std::to_string(on_machine.port());
  std::vector<Case> cases = {
      {"http://localhost:" + on_machine_port + "/ok", "hello"},
      {"http://foo.localhost:" + on_machine_port + "/ok", "hello"},
      {"http://A.B.LocalHost:" + on_machine_port + "/ok", "hello"},
      {"http://quorvane.invalid/ok", ""},
      {"//quorvane.invalid/ok", ""},
  };
  if (off_loopback_served) {
    const std::string there = *network_address + ":" + std::to_string(off_loopback.port());
    cases.push_back({"http://" + there + "/ok", ""});
    cases.push_back({"http://127.0.0.1@" + there + "/ok", ""});
    // The server is reachable: a request addressed to it directly gets its answer.
    const ScopedProxyEnvironment no_proxy("no_proxy", "*");
    EXPECT_EQ(fetch(get("http://" + there + "/ok")).body, "off loopback");
    reached = 0;
  } else {
    RecordProperty("skipped", "no network address besides loopback");
  }
  for (const bool with_proxy : {false, true}) {
    const ScopedProxyEnvironment environment(with_proxy ? "http_proxy" : "no_proxy",
                                             with_proxy ? proxy.url() : "*");
    for (const std::string host : {"127.0.0.1", "app.localhost"}) {
      const Request request = get("http://" + host + ":" + std::to_string(server_.port()) + "/to");
      for (const auto& c : cases) {
        SCOPED_TRACE(request.url + " to " + c.location + (with_proxy ? " with a proxy" : ""));
        {
          std::lock_guard lock(redirect_mutex_);
          redirect_to_ = c.location;
        }
        const Outcome outcome = fetch(request);
        if (c.body.empty()) {
          ASSERT_FALSE(outcome.ok());
          EXPECT_EQ(outcome.failure->kind, FailureKind::Send);
          EXPECT_EQ(outcome.failure->text, sending_error_text(request.url));
        } else {
          ASSERT_TRUE(outcome.ok()) << outcome.failure->text;
          EXPECT_EQ(outcome.body, c.body);
        }
      }
    }
  }
  EXPECT_EQ(reached.load(), 0);
  EXPECT_EQ(proxy.connections(), 0);
}

// A request to this machine connects only to a loopback address, whatever the resolver makes
// of its name. libcurl hands a name with a trailing dot to the system's resolver, so the fetch
// runs in a mount namespace of its own (quorvane-private-mounts) whose /etc/hosts maps such
// names, and whose nsswitch.conf consults nothing but that file, so no lookup leaves the
// machine. 0.0.0.0 stands for an address elsewhere: it is not a loopback address, yet on Linux
// a connection to it reaches this machine's own listeners, so a request let through would
// reach the stand-in here and nothing beyond it.
TEST(HttpLoopbackResolution, ANameTheResolverMapsOffLoopbackIsNeverConnected) {
  LoopbackServer server;
  std::atomic<int> reached{0};
  serve_ok(server, "hello", &reached);
  ASSERT_TRUE(server.start());
  const quorvane::testing::TempDir dir;
  const auto hosts = dir.path() / "hosts";
  const auto nsswitch = dir.path() / "nsswitch.conf";
  // glibc matches a name against the file as written, trailing dot included.
  std::ofstream(hosts) << "127.0.0.1 near.localhost.\n"
                       << "0.0.0.0 far.localhost. localhost.\n";
  std::ofstream(nsswitch) << "hosts: files\n";
  const std::vector<std::string> mounts = {"--bind", hosts.string(),    "/etc/hosts",
                                           "--bind", nsswitch.string(), "/etc/nsswitch.conf"};
  struct Case {
    std::string host;
    bool reaches;
  };
  const Case cases[] = {
      // The resolver's loopback answer is used: the private file is what resolves these names.
      {"near.localhost.", true},
      {"far.localhost.", false},
      {"Far.LocalHost.", false},
      {"localhost.", false},
  };
  int expected_reached = 0;
  for (const auto& c : cases) {
    const std::string url = "http://" + c.host + ":" + std::to_string(server.port()) + "/ok";
    SCOPED_TRACE(url);
    const auto run = quorvane::testing::run_program(quorvane::testing::with_private_mounts(
        QUORVANE_PRIVATE_MOUNTS, mounts, {QUORVANE_FETCH, url}));
    if (auto refused = quorvane::testing::private_mounts_refused(run)) GTEST_SKIP() << *refused;
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.reaches ? "200 hello\n" : "failed: " + sending_error_text(url) + "\n");
    if (c.reaches) ++expected_reached;
    EXPECT_EQ(reached.load(), expected_reached);
  }
}

TEST(ReasonPhraseTest, RegisteredPhrasesAndUnknownCodes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {418, "418 <unknown status code>"},  // registered as unused
      {0, "0 <unknown status code>"},
  };
  for (const auto& [status, line] : cases) EXPECT_EQ(status_line(status), line);
}

}  // namespace
}  // namespace quorvane::http

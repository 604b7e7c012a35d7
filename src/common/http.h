// The HTTP/1.1 client every network operation of the system goes through (libcurl).
//
// One new handle per exchange: nothing (connections, DNS, cookies) is shared between calls.
// TLS peers are verified against the system's certificate store; proxies come from the usual
// environment variables (http_proxy, https_proxy, all_proxy, no_proxy, and their upper-case
// forms), except for a request to this machine: one whose host, as libcurl parses the URL, is
// localhost or a name under it (app.localhost), in 127.0.0.0/8 or ::1, in any case and with or
// without a trailing dot (localhost., 127.0.0.1.), never goes through a proxy, whatever the
// environment says, and connects only to a loopback address: a name that the system's resolver
// maps elsewhere fails as an unreachable host does.
// Redirects are followed (at most 10, http and https only, never from https to http), but a
// request that carries a secret in its headers follows only those that stay on its own
// scheme, host and port, and a request to this machine only those that stay on this machine
// (its body and answer never cross the network, with or without a proxy). A time limit, when
// set, covers the whole exchange: connecting, sending, waiting for the head and reading the
// body. A stop request (the application is exiting) ends a transfer within a fraction of a
// second and counts as a failed request.
// fetch() keeps at most Request::body_limit bytes of a body (64 MiB unless the caller says
// otherwise); stream() callers bound what they keep themselves.
//
// Failure texts, the same wherever an exchange is reported:
//   the client cannot be made                 "builder error"
//   no response head (refused, unresolved,    "error sending request for url (<url>)"
//   TLS failure, limit or stop before head,
//   a secret-carrying request redirected
//   to another origin, a request to this
//   machine redirected off it)
//   the body cannot be read to its end        "error reading response body: " and libcurl's
//   (limit or stop while reading included)     description (e.g. "Operation timed out after
//                                              180001 milliseconds with 5 bytes received")
//   a body longer than fetch()'s limit        "error reading response body: " and
//   (declared or received)                     body_limit_text(limit)
//   a request that would not be well-formed   "builder error" (no "http:" or "https:" scheme,
//                                              an unparseable URL, CR/LF/NUL in a header)
//   a body that is not the expected record    "error decoding response body" (callers)
// All functions may be called from any thread, any number at once; they block the caller
// for the length of the exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::http {

inline constexpr std::string_view kBuilderErrorText = "builder error";
inline constexpr std::string_view kDecodingErrorText = "error decoding response body";

inline constexpr std::size_t kMiB = std::size_t{1} << 20;
// What fetch() keeps of a body unless the request says otherwise: room for any model's
// reply, far below what would exhaust the machine.
inline constexpr std::size_t kDefaultBodyLimit = 64 * kMiB;

// "error sending request for url (<url>)"
std::string sending_error_text(std::string_view url);

// "the body is longer than the limit of <N> MiB" (whole MiB) or "... of <N> bytes".
std::string body_limit_text(std::size_t limit);

// The standard reason phrase registered for `status` ("Not Found"), or
// "<unknown status code>".
std::string_view reason_phrase(int status);
// "<status> <reason phrase>", e.g. "404 Not Found", "599 <unknown status code>".
std::string status_line(int status);

// A status of the 2xx class.
constexpr bool is_success(int status) {
  return status >= 200 && status <= 299;
}

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // used exactly as given
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  // True when a header carries a secret (an API key): a redirect is then followed only to the
  // same scheme, host and port; one to anywhere else ends the exchange as a sending failure
  // before the secret is repeated there.
  bool headers_carry_secret = false;
  // The whole exchange's limit; nullopt: none.
  std::optional<std::chrono::milliseconds> timeout;
  // fetch(): the most body bytes kept. A longer body (or a Content-Length over it) ends the
  // exchange as a body failure. stream() ignores it.
  std::size_t body_limit = kDefaultBodyLimit;
  // A requested stop aborts the exchange as a failure.
  std::stop_token stop;
};

enum class FailureKind {
  Build,  // kBuilderErrorText
  Send,   // sending_error_text(url)
  Body,   // the client's own description
};

struct Failure {
  FailureKind kind;
  std::string text;
  bool over_limit = false;  // fetch(): the body was longer than the request's body_limit
};

// The final response head (after any 1xx).
struct Head {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // when the server sent one
};

struct Outcome {
  std::optional<Failure> failure;  // set when the exchange failed
  Head head;                       // valid when a head arrived (always when !failure)
  std::string body;                // fetch(): the whole body, when it was read
  bool ok() const { return !failure.has_value(); }
};

// One exchange with the body read whole into `body` when `read_body(status)` answers true
// (null: always); otherwise the exchange ends at the head and the body is never read. A body
// longer than request.body_limit fails as FailureKind::Body (the head is kept in `head`);
// a declared Content-Length over the limit fails so before any of the body is read.
Outcome fetch(const Request& request, const std::function<bool(int status)>& read_body = nullptr);

// One exchange with the body delivered chunk by chunk as it arrives. `on_head` runs once
// when the head arrives; answering false ends the exchange there (not a failure).
// `on_chunk` runs for each piece of the body; answering false ends the exchange early (not a
// failure). `body` of the outcome stays empty.
struct StreamHandlers {
  std::function<bool(const Head&)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};
Outcome stream(const Request& request, const StreamHandlers& handlers);

}  // namespace quorvane::http

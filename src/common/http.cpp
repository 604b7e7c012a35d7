#include "common/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvane::http {

namespace {

// How often a transfer that sees no traffic wakes up to look at its stop token and limit.
// A stop also wakes it at once through curl_multi_wakeup; this is the fallback.
constexpr int kPollIntervalMs = 100;
// Redirects are followed as browsers do (release downloads redirect to a storage host).
constexpr long kMaxRedirects = 10;
constexpr const char* kStoppedText = "the transfer was stopped: the application is exiting";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The easy handle must leave the multi handle before either is cleaned up.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }

 private:
  CURLM* multi_;
  CURL* easy_;
};

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The first non-empty of the lower- and upper-case forms of a variable.
std::string env_either(const char* lower, const char* upper) {
  std::string value = env_text(lower);
  return value.empty() ? env_text(upper) : value;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Text that would cut or extend a request line or header when sent.
bool unsafe_in_request(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Where a URL's requests go: scheme, host and port (the scheme's default when none is
// written), as libcurl would reach them.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlTextDeleter> owned(raw);
  std::string text(raw);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The origin of `reference` resolved against `base` (a Location value may be relative);
// nullopt when either cannot be parsed.
std::optional<Origin> resolved_origin(const std::string& base, const std::string& reference) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

bool same_origin(const std::optional<Origin>& a, const std::optional<Origin>& b) {
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

bool is_loopback_ipv4(const in_addr& address) {
  return (ntohl(address.s_addr) >> 24) == 127;
}

// ::1, or 127.0.0.0/8 written as an IPv4-mapped IPv6 address.
bool is_loopback_ipv6(const in6_addr& address) {
  return IN6_IS_ADDR_LOOPBACK(&address) ||
         (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

// A host as curl_url gives it (lower-cased by url_part; IPv4 in dotted form whatever way it
// was written, unless a trailing dot keeps it a name; IPv6 in brackets without a zone) that
// names this machine's loopback interface: localhost and every name under it (libcurl
// connects those to loopback itself), 127.0.0.0/8 or ::1. A trailing dot, the absolute form
// of a name, names the same host.
bool is_loopback_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1 && is_loopback_ipv6(address);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // inet_aton reads every way of writing an IPv4 address that curl_url does (127.1,
  // 0x7f000001, octal parts), which curl_url leaves as written when a trailing dot follows.
  const std::string text(host);
  in_addr address{};
  return ::inet_aton(text.c_str(), &address) != 0 && is_loopback_ipv4(address);
}

// libcurl's socket for a loopback-only transfer: refused (the connection attempt fails) unless
// the address it is about to connect to is on loopback. libcurl resolves localhost and the
// names under it itself, but hands a name with a trailing dot, 127.0.0.1. included, to the
// system's resolver, which may answer with any address.
curl_socket_t open_loopback_socket(void*, curlsocktype, curl_sockaddr* address) {
  bool loopback = false;
  // `addr` is the start of storage large enough for the family's own structure.
  const auto* storage = reinterpret_cast<const unsigned char*>(&address->addr);
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, storage, sizeof(ipv4));
    loopback = is_loopback_ipv4(ipv4.sin_addr);
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, storage, sizeof(ipv6));
    loopback = is_loopback_ipv6(ipv6.sin6_addr);
  }
  if (!loopback) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string_view trim_header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return value;
}

// Everything one transfer's callbacks share.
struct Transfer {
  const StreamHandlers* handlers = nullptr;
  std::stop_token stop;
  std::string url;  // as the request gave it; redirect locations are resolved against it
  // A request whose headers carry a secret: each redirect's target must keep its origin.
  bool pin_origin = false;
  // A request to this machine, sent without a proxy: each redirect's target must be on this
  // machine too, since the no-proxy choice holds for the whole exchange and a local server's
  // request (passages, prompts) has no business leaving the machine.
  bool loopback_only = false;
  bool refused_redirect = false;  // a redirect pointed where it may not go; the transfer ended
  int status = 0;                 // of the head being read
  std::optional<std::uint64_t> content_length;
  bool location_seen = false;
  std::string location;         // of the head being read
  bool head_delivered = false;  // the final head reached on_head
  Head head;
  bool ended_by_caller = false;  // on_head or on_chunk answered false
};

bool is_followed_redirect(int status, bool location_seen) {
  return location_seen &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

// Parses "HTTP/1.1 200 OK" (or "HTTP/2 200"); 0 when the line is not a status line.
int parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim_header_value(value);
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

// Whether the exchange may follow the location of the head just read. Every hop of a
// loopback request is on loopback and a relative location keeps its host, so resolving
// against the first URL finds the same host as libcurl will.
bool redirect_allowed(const Transfer& transfer) {
  if (!transfer.pin_origin && !transfer.loopback_only) return true;
  const auto target = resolved_origin(transfer.url, transfer.location);
  if (transfer.pin_origin && !same_origin(target, resolved_origin(transfer.url, transfer.url))) {
    return false;
  }
  return !transfer.loopback_only || (target && is_loopback_host(target->host));
}

// libcurl hands over every header line of every response of the exchange (1xx, redirects,
// the final one); the final head is the one that ends with a blank line, is not 1xx and is
// not a redirect that libcurl goes on to follow.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (const int status = parse_status_line(line); status != 0) {
    transfer.status = status;
    transfer.content_length.reset();
    transfer.location_seen = false;
    transfer.location.clear();
    return bytes;
  }
  if (starts_with_nocase(line, "content-length:")) {
    transfer.content_length = parse_content_length(line.substr(15));
    return bytes;
  }
  if (starts_with_nocase(line, "location:")) {
    transfer.location_seen = true;
    transfer.location = trim_header_value(line.substr(9));
    return bytes;
  }
  if (line != "\r\n" && line != "\n") return bytes;

  // The blank line: one head is complete. A secret-carrying or loopback request checks every
  // 3xx that names a location, whether or not libcurl would follow it: ending one it would
  // not have followed costs nothing, missing one would hand the secret or the body to
  // another host.
  if (transfer.location_seen && transfer.status >= 300 && transfer.status <= 399 &&
      !redirect_allowed(transfer)) {
    transfer.refused_redirect = true;
    return 0;  // before libcurl repeats the request, headers and all, at the new place
  }
  if (!transfer.head_delivered && transfer.status >= 200 &&
      !is_followed_redirect(transfer.status, transfer.location_seen)) {
    transfer.head = Head{transfer.status, transfer.content_length};
    transfer.head_delivered = true;
    if (transfer.handlers->on_head && !transfer.handlers->on_head(transfer.head)) {
      transfer.ended_by_caller = true;
      return 0;  // a short count ends the transfer
    }
  }
  return bytes;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.handlers->on_chunk && !transfer.handlers->on_chunk(std::string_view(data, bytes))) {
    transfer.ended_by_caller = true;
    return 0;
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  return transfer.stop.stop_requested() ? 1 : 0;
}

Outcome build_failure() {
  return Outcome{Failure{FailureKind::Build, std::string(kBuilderErrorText)}, {}, {}};
}

// Applies every option of one exchange; false when libcurl refuses one (a "builder error").
bool configure(CURL* easy, const Request& request, curl_slist* headers, Transfer& transfer,
               char* error_buffer) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS: a request that began over https may carry an API key in its
  // headers, which libcurl would otherwise repeat in the clear to an http location.
  set(CURLOPT_REDIR_PROTOCOLS_STR,
      starts_with_nocase(request.url, "https:") ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // Peers are checked against the system's certificate store (libcurl's built-in default
  // path on this platform); never switched off.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (transfer.loopback_only) {
    // An office proxy cannot reach this machine's loopback (it would reach its own), and the
    // request would cross the network in plain text. An empty proxy overrides every
    // environment variable.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_OPENSOCKETFUNCTION, &open_loopback_socket);
  } else if (starts_with_nocase(request.url, "http:") && env_text("http_proxy").empty()) {
    // libcurl reads http_proxy but ignores HTTP_PROXY on purpose (CGI programs get it from
    // the request); this is not a CGI program and users set either form.
    if (const std::string proxy = env_text("HTTP_PROXY"); !proxy.empty()) {
      set(CURLOPT_PROXY, proxy.c_str());  // copied by libcurl
    }
  }
  if (const std::string no_proxy = env_either("no_proxy", "NO_PROXY"); !no_proxy.empty()) {
    set(CURLOPT_NOPROXY, no_proxy.c_str());
  }
  // A proxy's answer to CONNECT would otherwise look like the server's head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  if (request.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, headers);
  return ok;
}

// Whether `url`'s host, as libcurl parses it (userinfo, percent-escapes and the other ways
// of writing an IPv4 address included), is this machine's loopback interface.
bool url_is_loopback(const std::string& url) {
  const auto origin = resolved_origin(url, url);
  return origin && is_loopback_host(origin->host);
}

}  // namespace

std::string sending_error_text(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

std::string status_line(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

std::string body_limit_text(std::size_t limit) {
  if (limit != 0 && limit % kMiB == 0) {
    return "the body is longer than the limit of " + std::to_string(limit / kMiB) + " MiB";
  }
  return "the body is longer than the limit of " + std::to_string(limit) + " bytes";
}

Outcome stream(const Request& request, const StreamHandlers& handlers) {
  if (!global_init()) return build_failure();
  if (unsafe_in_request(request.url) || unsafe_in_request(request.method)) return build_failure();
  // An address without a scheme is not a URL; libcurl would guess "http" for it.
  if (!starts_with_nocase(request.url, "http:") && !starts_with_nocase(request.url, "https:")) {
    return build_failure();
  }
  HeaderList headers;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();  // now owned by `grown`
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || unsafe_in_request(name) || unsafe_in_request(value) ||
        name.find(':') != std::string::npos) {
      return build_failure();
    }
    if (!append(name + ": " + value)) return build_failure();
  }
  // Without this libcurl waits for "100 Continue" before sending a large body.
  if (!append("Expect:")) return build_failure();

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return build_failure();
  Transfer transfer;
  transfer.handlers = &handlers;
  transfer.stop = request.stop;
  transfer.url = request.url;
  transfer.pin_origin = request.headers_carry_secret;
  transfer.loopback_only = url_is_loopback(request.url);
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (!configure(easy.get(), request, headers.get(), transfer, error_buffer)) {
    return build_failure();
  }
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return build_failure();
  Attachment attachment(multi.get(), easy.get());
  // A stop wakes the wait below at once instead of at its next poll.
  std::stop_callback wake(request.stop, [m = multi.get()] { curl_multi_wakeup(m); });

  CURLcode code = CURLE_OK;
  bool stopped = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      code = CURLE_FAILED_INIT;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      break;
    }
    if (request.stop.stop_requested()) {
      stopped = true;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, kPollIntervalMs, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  // Only the progress callback aborts, and only for a stop.
  if (stopped || code == CURLE_ABORTED_BY_CALLBACK) {
    code = CURLE_ABORTED_BY_CALLBACK;
    std::strncpy(error_buffer, kStoppedText, sizeof(error_buffer) - 1);
  }

  Outcome outcome;
  if (transfer.refused_redirect) {
    outcome.failure = Failure{FailureKind::Send, sending_error_text(request.url)};
    return outcome;
  }
  if (code == CURLE_OK || (transfer.ended_by_caller && code == CURLE_WRITE_ERROR)) {
    if (!transfer.head_delivered) {
      // Defensive: a finished exchange always has a head; take libcurl's record of it.
      long status = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
      transfer.head = Head{static_cast<int>(status), transfer.content_length};
    }
    outcome.head = transfer.head;
    return outcome;
  }
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) return build_failure();
  if (!transfer.head_delivered) {
    outcome.failure = Failure{FailureKind::Send, sending_error_text(request.url)};
    return outcome;
  }
  outcome.head = transfer.head;
  const std::string detail =
      error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  outcome.failure = Failure{FailureKind::Body, "error reading response body: " + detail};
  return outcome;
}

Outcome fetch(const Request& request, const std::function<bool(int status)>& read_body) {
  const std::size_t limit = request.body_limit;
  std::string body;
  bool over_limit = false;
  StreamHandlers handlers;
  handlers.on_head = [&](const Head& head) {
    if (read_body && !read_body(head.status)) return false;
    if (head.content_length) {
      if (*head.content_length > limit) {
        over_limit = true;
        return false;
      }
      body.reserve(static_cast<std::size_t>(*head.content_length));
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > limit - body.size()) {
      over_limit = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  Outcome outcome = stream(request, handlers);
  if (over_limit) {
    outcome.failure =
        Failure{FailureKind::Body, "error reading response body: " + body_limit_text(limit), true};
    return outcome;
  }
  if (outcome.ok()) outcome.body = std::move(body);
  return outcome;
}

}  // namespace quorvane::http

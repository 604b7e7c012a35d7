/*
 * Runs a loopback TLS server for tests. start() builds a self-signed context, binds a port the
 * kernel picks and runs accept_loop on its own thread, which starts one serve thread per
 * connection. A pipe acts as the stop signal: stop() writes to it once, and every later poll on
 * its read end wakes. stop() also shuts down the open sockets. The mutex-guarded stopped flag
 * keeps the acceptor from adding work once stop() has begun. connections() counts every accept,
 * including one closed because stop had begun.
 */
#include "tls_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvane::testing {

namespace {

// Deleters that let unique_ptr release each OpenSSL object when it leaves scope, including on
// every early null return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A server context with a fresh P-256 key and a certificate for 127.0.0.1 signed by itself,
// valid for an hour; null when OpenSSL refuses any step.
std::unique_ptr<SSL_CTX, SslCtxFree> make_context() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return nullptr;
  // Version numbers are zero-based, so 2 makes this an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the subject and the certificate is signed with its own key, so it is
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return nullptr;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

struct TlsStandin::Impl {
  explicit Impl(Mode m) : mode(m) {}

  Mode mode;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once by stop(): every poll on wake[0] then returns
  int port = -1;
  // Written by the acceptor thread and read by connections() on another thread, hence atomic.
  std::atomic<int> accepted{0};
  std::thread acceptor;
  std::mutex mutex;  // guards the two below
  std::vector<std::thread> connections;
  std::set<int> open_fds;
  bool stopped = false;

  // True when stop() has been called (or is under way).
  bool woken(int timeout_ms) {
    pollfd p{wake[0], POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is retried instead of ending the loop.
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake check comes before accept, so after stop() a pending connection is never served.
      if ((fds[1].revents & POLLIN) != 0) return;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted;
      std::lock_guard lock(mutex);
      // stop() can set stopped between the poll and this lock; a socket taken now would miss the
      // shutdown stop() gives the open sockets.
      if (stopped) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    if (mode == Mode::Stall) {
      (void)woken(-1);
    } else {
      // The client refuses the certificate and closes; the limits keep a client that does
      // something else from holding the thread.
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
      // The result is ignored: the handshake ends when the client aborts, the time limit passes or
      // stop() shuts the socket.
      if (ssl && SSL_set_fd(ssl.get(), fd) == 1) (void)SSL_accept(ssl.get());
    }
    // The descriptor leaves open_fds under the lock before it is closed, so stop() never shuts
    // down a number the system may have reused.
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    ::close(fd);
  }
};

TlsStandin::TlsStandin(Mode mode) : impl_(std::make_unique<Impl>(mode)) {}

TlsStandin::~TlsStandin() {
  stop();
  // These are closed only after stop() has joined every thread that polls them.
  for (int fd : {impl_->listen_fd, impl_->wake[0], impl_->wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool TlsStandin::start() {
  // A client that hangs up mid-handshake must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->ctx = make_context();
  // On failure, any descriptor already made stays for the destructor to close.
  if (!impl_->ctx || ::pipe(impl_->wake) != 0) return false;
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port zero, from the zeroed address, lets the kernel choose; getsockname then reads the chosen
  // port back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  impl_->port = ntohs(address.sin_port);
  // The raw Impl pointer stays valid because the destructor's stop() joins this thread before
  // impl_ is freed.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
  return true;
}

void TlsStandin::stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    if (impl_->wake[1] >= 0) (void)!::write(impl_->wake[1], "x", 1);
    // A handshake under way ends at once instead of at its time limit.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    // Threads are joined outside the lock, since each serve thread takes the lock as it ends and
    // joining while holding it would deadlock.
    connections.swap(impl_->connections);
  }
  for (auto& connection : connections) connection.join();
}

int TlsStandin::port() const {
  return impl_->port;
}

std::string TlsStandin::url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

int TlsStandin::connections() const {
  return impl_->accepted.load();
}

}  // namespace quorvane::testing

// An https server on 127.0.0.1 with a self-signed certificate made when it starts, for tests
// that need a command to go through TLS. No client trusts the certificate, so every
// handshake is refused by the client: enough to make the client build all its TLS state.
//
// Two ways of answering a connection:
//  - Handshake: the server side of the handshake, until the client gives up on the
//    certificate (the command then fails at once);
//  - Stall: the connection is taken and nothing is said, so the client waits after its
//    hello (the command is still inside TLS when the test goes on).
// Every wait of the server is cut short by stop() (or the destructor).
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace quorvane::testing {

class TlsStandin {
 public:
  enum class Mode { Handshake, Stall };

  explicit TlsStandin(Mode mode = Mode::Handshake);
  ~TlsStandin();
  TlsStandin(const TlsStandin&) = delete;
  TlsStandin& operator=(const TlsStandin&) = delete;

  // Makes the key and certificate, binds 127.0.0.1 at a free port and starts accepting.
  // False (with nothing running) when any of that fails.
  bool start();
  // Ends every connection and the accepting thread. Idempotent.
  void stop();

  int port() const;
  std::string url() const;  // "https://127.0.0.1:<port>"
  // Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::testing

// The test host's HTTP side: runs the application's commands without a window, for tests
// and browser end-to-end runs, on 127.0.0.1 only.
//
//   POST /invoke/<command>  JSON arguments → 200 + JSON result, or 400 + the error as a JSON
//                           string ("Command … not found" included)
//   GET  /events            server-sent events: "event: <name>" / "data: <payload>"
//   POST /dialog            {"open": [paths] | null, "save": path | null}: what the next open
//                           and save dialog answer (null: cancelled); each answer is used once
//   GET  /?token=TOKEN      the embedded interface with a bridge script that maps the page's
//                           bridge object onto the endpoints above
// Every endpoint but the interface's static files needs "Authorization: Bearer TOKEN" (the
// page itself needs ?token=); wrong or missing: 401, answered from the request's head
// before any body is read. The static files are the public interface bundle and carry no
// data, so the browser fetches them without the token.
// Events a subscriber has not yet been sent wait in a bounded queue (lib/event_queue.h): under
// a flood, older progress of the same kind is replaced by the newest.
// Each connection is served on a thread of its own, so open event streams and slow or idle
// clients never hold up a command; every read and write has a time limit (5 s), and a body
// may hold at most 64 MiB.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/app.h"
#include "lib/event_queue.h"
#include "lib/shell_host.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvane {

// 32 random hexadecimal digits from the system's secure random source.
std::string new_access_token();

class TestHostServer final : public ShellHost {
 public:
  TestHostServer(const std::filesystem::path& data_dir, std::string token);
  ~TestHostServer() override;

  // ShellHost
  Result<std::filesystem::path> app_data_dir() override;
  void emit_event(const std::string& name, const std::string& payload_json) override;

  // Commands go to `app` from now on (before: every command is "not found").
  void attach(App& app);

  // Binds 127.0.0.1:`port` (0: a port the system picks); the port bound, or an error text.
  Result<int> bind(int port);
  // Serves until stop() (at once when stop() came first); false when serving failed.
  bool serve();
  // Stops serving: ends the event streams, then the server, and waits until serve() has
  // returned if it was entered. Any thread.
  void stop();

  // Runs the application's exit handling, never beside a command's synchronous part.
  void handle_exit_request();

  const std::string& token() const { return token_; }

 private:
  // One open event stream. Its events wait in a bounded queue that keeps the newest report
  // of each kind, so a subscriber slower than a flood of progress reports costs a few dozen
  // waiting events, never a backlog.
  struct Subscriber {
    std::mutex mutex;
    std::condition_variable ready;
    PendingEvents events;
    bool greeted = false;  // the opening comment has been sent
  };

  bool stopping() const { return stopping_.load(); }
  // True unless the request only reads a public file (see above).
  static bool needs_token(const httplib::Request& request);
  bool authorized(const httplib::Request& request) const;
  void handle_invoke(const httplib::Request& request, httplib::Response& response);
  void handle_events(httplib::Response& response);
  void handle_dialog(const httplib::Request& request, httplib::Response& response);
  void handle_page(const httplib::Request& request, httplib::Response& response);
  // The plug-in commands a shell answers itself; nullopt for any other name.
  std::optional<Result<std::string>> plugin_command(const std::string& command,
                                                    const std::string& args_json);

  std::filesystem::path data_dir_;
  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  App* app_ = nullptr;
  // Serialises the synchronous part of every dispatch, as a shell's single main thread does.
  std::mutex main_thread_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};  // serve() was entered
  std::atomic<bool> served_{false};   // serve() has returned
  std::mutex state_mutex_;            // guards subscribers_ and the dialog answers
  std::set<std::shared_ptr<Subscriber>> subscribers_;
  std::optional<std::vector<std::string>> next_open_;
  std::optional<std::string> next_save_;
};

}  // namespace quorvane

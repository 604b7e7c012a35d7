// window_footprint: the real window's memory at idle and the cost of a long conversation.
//
//   window_footprint --data-dir DIR [--acceleration never|always|on-demand]
//                    [--cache-model viewer|document-browser|web-browser] [--detail]
//                    [--user-style CSS-FILE] [--screenshot PNG-FILE]
//
// Seeds DIR (a fresh directory) with the demo matters and 1,000 messages in
// "Acme — Series A", through the core's own statements and the session's keychain, then
// runs the application's window on it. Once the page shows its main layout (the newest
// matter selected) and has settled, it reads the proportional set size (Pss of
// /proc/PID/smaps_rollup) of this process and of every process below it (WebKit's web and
// network processes). Then, inside the page, it selects the long conversation and times
// until its 1,000 messages are laid out and painted, and scrolls it from its end to its top
// a screen at a time, one frame each. Prints one JSON object on stdout and closes the
// window. --detail adds each process's idle PSS by mapping (the largest files and the
// anonymous memory), to see where it goes. Without the options the window's own choices apply.
// --user-style adds a style sheet to the page (author level, injected before the page's own:
// its rules need !important to win), to measure a change of the look without rebuilding the
// interface; --screenshot saves a PNG of the view
// once the scroll has reached the top of the conversation (a question and a cited answer).
//
// Needs a display, a Secret Service and a local model server (OLLAMA_URL) so that the page
// opens on its main layout: bench/window_footprint.sh provides them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "credentials/secret_service_store.h"
#include "db/encrypted_database.h"
#include "db/seed.h"
#include "db/statements.h"
#include "lib/shell_host.h"
#include "page_driver.h"
#include "shell/desktop_app.h"
#include "shell/gobject_ptr.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::run_in_page;
using testing::save_snapshot;
using testing::spin_for;
using testing::spin_until;

constexpr int kMessages = 1000;
constexpr std::string_view kLongMatter = "Acme \u2014 Series A";

// A line of /proc/PID/smaps_rollup in kB ("Pss:", "Pss_Anon:"), or nothing when the process
// is gone.
std::optional<long> rollup_kb(int pid, std::string_view field = "Pss:") {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return std::nullopt;
}

std::string process_name(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::vector<int> children_of(int pid) {
  std::vector<int> children;
  const fs::path task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& thread : fs::directory_iterator(task, error)) {
    std::ifstream list(thread.path() / "children");
    int child = 0;
    while (list >> child) children.push_back(child);
  }
  return children;
}

// The PSS of one process in MB by what is mapped: each file by its name, "[heap]",
// "[stack]", and "[anon]" for the unnamed mappings (malloc arenas, JavaScript heap, JIT code).
// The largest `top` entries, then "other" for the rest.
json pss_by_mapping(int pid, std::size_t top) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_name;
  std::string line;
  std::string current = "[anon]";
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    if (line.starts_with("Pss:")) {
      by_name[current] += std::stol(line.substr(4));
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    const auto dash = line.find('-');
    if (dash == std::string::npos || dash == 0 || line.find(':') < dash) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    current = path.empty() ? "[anon]" : fs::path(path).filename().string();
    if (!path.empty() && path.front() == '[') current = path;
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [name, kb] : by_name) sorted.emplace_back(kb, name);
  std::sort(sorted.rbegin(), sorted.rend());
  json out = json::object();
  long rest = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i < top) {
      out[sorted[i].second] = sorted[i].first / 1024.0;
    } else {
      rest += sorted[i].first;
    }
  }
  out["other"] = rest / 1024.0;
  return out;
}

// The same tree as tree_pss(), each process by mapping (pss_by_mapping).
json tree_pss_detail() {
  json out = json::object();
  std::vector<int> pending{static_cast<int>(getpid())};
  while (!pending.empty()) {
    const int pid = pending.back();
    pending.pop_back();
    const std::string name = pid == getpid() ? "app" : process_name(pid);
    if (rollup_kb(pid)) out[name + " " + std::to_string(pid)] = pss_by_mapping(pid, 12);
    for (int child : children_of(pid)) pending.push_back(child);
  }
  return out;
}

// PSS in MB of this process and of everything below it, by process name (summed when a name
// occurs more than once), with "total". With `field` "Pss_Anon:" only the anonymous part:
// the process's own memory, which unlike the shared libraries' pages does not depend on what
// else runs on the machine.
json tree_pss(std::string_view field = "Pss:") {
  std::map<std::string, long> by_name;
  long total = 0;
  std::vector<int> pending{static_cast<int>(getpid())};
  while (!pending.empty()) {
    const int pid = pending.back();
    pending.pop_back();
    if (auto kb = rollup_kb(pid, field)) {
      const std::string name = pid == getpid() ? "app" : process_name(pid);
      by_name[name] += *kb;
      total += *kb;
    }
    for (int child : children_of(pid)) pending.push_back(child);
  }
  json out = json::object();
  for (const auto& [name, kb] : by_name) out[name] = kb / 1024.0;
  out["total"] = total / 1024.0;
  return out;
}

// The demo matters, then kMessages alternating questions and cited answers in kLongMatter.
Result<void> seed(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  auto keychain = make_secret_service_store();
  auto db = open_encrypted_database(*keychain, data_dir / "quorvane.db", data_dir / kKeyLockName);
  if (!db) return db.err();
  if (auto done = apply_schema(*db); !done) return done.err();
  if (auto done = seed_demo_data(*db); !done) return done.err();
  auto matters = select_matters(*db);
  if (!matters) return matters.err();
  std::string matter_id;
  for (const auto& matter : *matters) {
    if (matter.name == kLongMatter) matter_id = matter.id;
  }
  if (matter_id.empty()) return fail("no matter named " + std::string(kLongMatter));
  if (auto done = begin_transaction(*db); !done) return done.err();
  const std::string answer =
      "Under section 9.2 the indemnity covers third-party claims arising from the supplier's "
      "breach of its confidentiality obligations, and the cap in section 9.4 does not apply "
      "to those claims. The carve-outs list gross negligence, wilful misconduct and breaches "
      "of the data-protection schedule; each is uncapped. Notice must be given within thirty "
      "days of the claim, and the indemnifying party controls the defence.";
  for (int i = 0; i < kMessages; ++i) {
    const bool question = i % 2 == 0;
    std::vector<Citation> citations;
    if (!question) {
      citations.push_back({"doc-msa", "MSA.pdf", "Passage " + std::to_string(i % 12 + 1),
                           "The Supplier shall indemnify the Customer against all losses…"});
      citations.push_back({"doc-complaint", "Complaint.pdf", "Passage 3",
                           "Plaintiff alleges that Defendant breached the agreement…"});
    }
    auto message = insert_message(
        *db, matter_id, question ? "user" : "assistant",
        question ? "Question " + std::to_string(i / 2 + 1) +
                       ": which claims does the indemnity cover, and is any of them uncapped?"
                 : answer,
        citations);
    if (!message) return message.err();
  }
  return commit_transaction(*db);
}

// Selects the long matter and resolves, once its messages are laid out and two frames have
// been painted, with the milliseconds that took.
constexpr const char* kShowConversation = R"(
  const name = 'Acme — Series A';
  const button = [...document.querySelectorAll('button')].find((b) => b.textContent.includes(name));
  if (!button) return { error: 'no matter button' };
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const count = () => {
    const list = document.querySelector('main div.overflow-y-auto > div');
    return list ? list.children.length : 0;
  };
  const start = performance.now();
  button.click();
  while (count() < 1000) await frame();
  document.body.offsetHeight;
  await frame();
  await frame();
  return { showMs: performance.now() - start, shown: count() };)";

// Waits for the conversation's own scroll to its end to finish, then scrolls from the end to
// the top, a screen per frame; the time per step and in all.
constexpr const char* kScrollConversation = R"(
  const box = document.querySelector('main div.overflow-y-auto');
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  let last = -1;
  for (let still = 0; still < 10; ) {
    await frame();
    still = box.scrollTop === last ? still + 1 : 0;
    last = box.scrollTop;
  }
  box.scrollTop = box.scrollHeight;
  await frame();
  const step = box.clientHeight;
  let steps = 0;
  let worst = 0;
  const start = performance.now();
  while (box.scrollTop > 0) {
    const before = performance.now();
    box.scrollTop = Math.max(0, box.scrollTop - step);
    await frame();
    worst = Math.max(worst, performance.now() - before);
    steps += 1;
  }
  await frame();
  const total = performance.now() - start;
  return { scrollMs: total, steps, msPerStep: total / steps, worstStepMs: worst,
           height: box.scrollHeight };)";

struct Choice {
  std::optional<WebKitHardwareAccelerationPolicy> acceleration;
  std::optional<WebKitCacheModel> cache_model;
  bool detail = false;                    // --detail: the idle PSS of each process by mapping, too
  std::optional<std::string> user_style;  // --user-style: the file's text
  std::optional<fs::path> screenshot;     // --screenshot: where to save the PNG
};

// Seeds in a child process, so that what the seeding leaves allocated is not counted in this
// process's footprint. Before GTK or GLib have started any thread here.
bool seed_apart(const fs::path& data_dir) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    auto seeded = seed(data_dir);
    if (!seeded) std::cerr << "window_footprint: seeding failed: " << seeded.error() << '\n';
    std::fflush(nullptr);
    _exit(seeded ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int run(const fs::path& data_dir, const Choice& choice) {
  if (!seed_apart(data_dir)) return 1;
  ShellOptions options;
  options.data_dir = data_dir;
  ShellHooks hooks;
  json report;
  std::string failure;
  hooks.on_web_view_created = [&](WebKitWebView* view, WebKitWebContext* context) {
    if (choice.acceleration) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                       *choice.acceleration);
    }
    if (choice.cache_model) webkit_web_context_set_cache_model(context, *choice.cache_model);
    if (choice.user_style) {
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
          choice.user_style->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view),
                                                  sheet);
      webkit_user_style_sheet_unref(sheet);
    }
    report["acceleration"] =
        webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
    report["cacheModel"] = webkit_web_context_get_cache_model(context);
  };
  hooks.on_serving = [&](GtkWindow* window, WebKitWebView* view, ShellHost&) {
    const auto started = Clock::now();
    // The main layout: the sidebar lists the matters and the newest one is open.
    const bool shown = spin_until(
        [&] {
          const std::string text =
              run_in_page(view, "return document.querySelector('main h1')?.textContent ?? '';");
          return text == "Estate of R. Vellan";
        },
        std::chrono::seconds(60));
    if (!shown) {
      failure = "the main layout never showed";
      gtk_window_close(window);
      return;
    }
    report["mainLayoutMs"] =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    spin_for(std::chrono::seconds(8));  // idle: nothing left loading or animating
    report["idlePssMb"] = tree_pss();
    report["idleAnonMb"] = tree_pss("Pss_Anon:");
    if (choice.detail) report["idleDetailMb"] = tree_pss_detail();

    const json show =
        json::parse(run_in_page(view, kShowConversation, std::chrono::minutes(2)), nullptr, false);
    const json scroll = json::parse(run_in_page(view, kScrollConversation, std::chrono::minutes(2)),
                                    nullptr, false);
    if (show.is_discarded() || scroll.is_discarded() || show.contains("error")) {
      failure = "the conversation could not be measured: " + show.dump() + " " + scroll.dump();
    }
    report["show"] = show;
    report["scroll"] = scroll;
    if (choice.screenshot && failure.empty() && !save_snapshot(view, *choice.screenshot)) {
      failure = "the screenshot could not be saved to " + choice.screenshot->string();
    }
    spin_for(std::chrono::seconds(3));
    report["conversationPssMb"] = tree_pss();
    gtk_window_close(window);
  };
  const AppExit exit = run_app(options, hooks);
  if (!failure.empty()) {
    std::cerr << "window_footprint: " << failure << '\n';
    return 1;
  }
  std::cout << report.dump() << '\n';
  if (exit.commands_left) end_process(exit.status);
  return exit.status;
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  using namespace quorvane;
  std::optional<fs::path> data_dir;
  Choice choice;
  const std::map<std::string, WebKitHardwareAccelerationPolicy> policies = {
      {"never", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"always", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
      {"on-demand", WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND}};
  const std::map<std::string, WebKitCacheModel> models = {
      {"viewer", WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER},
      {"document-browser", WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER},
      {"web-browser", WEBKIT_CACHE_MODEL_WEB_BROWSER}};
  std::vector<char*> args(argv, argv + argc);
  if (const auto found = std::find(args.begin(), args.end(), std::string_view("--detail"));
      found != args.end()) {
    choice.detail = true;
    args.erase(found);
    argc = static_cast<int>(args.size());
    argv = args.data();
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--data-dir") {
      data_dir = value;
    } else if (flag == "--acceleration" && policies.contains(value)) {
      choice.acceleration = policies.at(value);
    } else if (flag == "--cache-model" && models.contains(value)) {
      choice.cache_model = models.at(value);
    } else if (flag == "--user-style") {
      std::ifstream file(value);
      std::stringstream text;
      text << file.rdbuf();
      if (!file) {
        std::cerr << "window_footprint: cannot read " << value << '\n';
        return 2;
      }
      choice.user_style = text.str();
    } else if (flag == "--screenshot") {
      choice.screenshot = value;
    } else {
      std::cerr << "window_footprint: bad option " << flag << ' ' << value << '\n';
      return 2;
    }
  }
  if (!data_dir || (argc % 2) == 0) {
    std::cerr << "usage: window_footprint --data-dir DIR [--acceleration never|always|on-demand]"
                 " [--cache-model viewer|document-browser|web-browser] [--detail]"
                 " [--user-style CSS-FILE] [--screenshot PNG-FILE]\n";
    return 2;
  }
  return run(*data_dir, choice);
}

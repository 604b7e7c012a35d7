// The desktop shell's pieces that need no display: which addresses count as the
// application's own page, the dialog arguments and filters, the command line.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/asset_scheme.h"
#include "shell/desktop_app.h"
#include "shell/gtk_shell_host.h"
#include "shell/main_thread.h"
#include "shell/native_dialogs.h"

namespace quorvane {
namespace {

// The cases fix the origin check. Scheme and host match in any letter case, and a query or
// fragment may follow the host directly. Another host label, userinfo, a port, another host, a
// missing "//", another scheme and the empty string are all rejected.
TEST(AppUri, OnlyTheApplicationOriginPasses) {
  struct Case {
    const char* uri;
    bool own;
  };
  const std::vector<Case> cases = {
      {"quorvane://app/index.html", true},
      {"quorvane://app/", true},
      {"quorvane://app", true},
      {"QUORVANE://APP/assets/x.js", true},
      {"quorvane://app?x=1", true},
      {"quorvane://app#top", true},
      {"quorvane://app.example.org/", false},
      {"quorvane://app@example.org/", false},
      {"quorvane://app:8080/", false},
      {"quorvane://other/", false},
      {"quorvane:app/", false},
      {"https://app/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.own) << c.uri;
}

// Each letter becomes a bracket pair of its two cases, so the glob matches the extension in any
// case. A digit stays as it is, while '*' is bracketed so it matches only a literal star.
TEST(DialogArgs, ExtensionsMatchInAnyLetterCase) {
  EXPECT_EQ(extension_pattern("pdf"), "*.[pP][dD][fF]");
  EXPECT_EQ(extension_pattern("md"), "*.[mM][dD]");
  EXPECT_EQ(extension_pattern("7z"), "*.7[zZ]");
  EXPECT_EQ(extension_pattern("a*b"), "*.[aA][*][bB]");  // no wildcard sneaks in
}

// The page's camelCase keys map onto the struct's fields. An empty object gives the defaults: a
// single choice and no filters.
TEST(DialogArgs, ReadsWhatThePageSends) {
  auto open = read_open_dialog_args(
      R"({"multiple":true,"filters":[{"name":"Documents","extensions":["pdf","docx"]}]})");
  ASSERT_TRUE(open) << open.error();
  EXPECT_TRUE(open->multiple);
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].name, "Documents");
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"pdf", "docx"}));

  auto save = read_save_dialog_args(
      R"({"defaultName":"Acme_Series_A.pdf","filters":[{"name":"PDF","extensions":["pdf"]}]})");
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->default_name, "Acme_Series_A.pdf");
  EXPECT_EQ(save->filters.size(), 1u);

  auto bare = read_open_dialog_args("{}");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->multiple);
  EXPECT_TRUE(bare->filters.empty());
}

// Each error names the field at fault and the command it came with, followed by the reason.
TEST(DialogArgs, RejectsMalformedArguments) {
  struct Case {
    const char* args;
    const char* error;
  };
  // The dialogs read their arguments as every command does, with the same texts.
  const std::vector<Case> open_cases = {
      {R"({"multiple":"yes"})",
       "invalid args `multiple` for command `dialog.open`: invalid type: string \"yes\", "
       "expected a boolean"},
      {R"({"filters":{}})",
       "invalid args `filters` for command `dialog.open`: invalid type: map, expected a sequence"},
      {R"({"filters":[{"name":"x"}]})",
       "invalid args `filters` for command `dialog.open`: missing field `extensions`"},
      {R"({"filters":[{"name":"x","extensions":[1]}]})",
       "invalid args `filters` for command `dialog.open`: invalid type: integer `1`, expected a "
       "string"},
      {R"({"multiple":true,"multiple":false})",
       "invalid args `multiple` for command `dialog.open`: duplicate field `multiple`"},
  };
  for (const auto& c : open_cases) {
    auto read = read_open_dialog_args(c.args);
    ASSERT_FALSE(read) << c.args;
    EXPECT_EQ(read.error(), c.error);
  }
  // The save dialog reports under its own command name, dialog.save.
  auto save = read_save_dialog_args(R"({"defaultName":5})");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(),
            "invalid args `defaultName` for command `dialog.save`: invalid type: integer `5`, "
            "expected a string");
  // A payload that is not JSON names the parser's fault.
  auto broken = read_open_dialog_args("{");
  ASSERT_FALSE(broken);
  // Only the prefix is pinned, since rfind at position 0 returning 0 tests for a prefix. The text
  // after "parse error" comes from the JSON parser.
  EXPECT_EQ(
      broken.error().rfind("invalid args `multiple` for command `dialog.open`: parse error", 0), 0u)
      << broken.error();
}

// Multi-byte characters of two, three and four bytes pass through byte for byte.
TEST(DialogPaths, OnlyValidUtf8PassesAndItPassesUnchanged) {
  for (const std::string path :
       {"/tmp/one.pdf", "/home/ana/Acme \u2014 Series A/r\u00e9sum\u00e9.docx",
        "/tmp/\U0001F4C4 notes.md"}) {
    auto text = chosen_path_text(path);
    ASSERT_TRUE(text) << path;
    EXPECT_EQ(*text, path);
  }
  // A Latin-1 name, a cut sequence, an overlong slash, a UTF-16 surrogate, in a folder name.
  for (const std::string path : {"/tmp/caf\xe9.pdf", "/tmp/x\xe2\x80.pdf",
                                 "/tmp/\xc0\xaf"
                                 "etc.pdf",
                                 "/tmp/\xed\xa0\x80/a.pdf"}) {
    auto text = chosen_path_text(path);
    ASSERT_FALSE(text) << path;
    EXPECT_TRUE(text.error().starts_with("Quorvane cannot use \u201c/tmp/")) << text.error();
    EXPECT_TRUE(text.error().ends_with(
        "\u201d: its name is not valid UTF-8. Rename the file or folder and choose it again."));
  }
  // The message shows the invalid byte as U+FFFD, so the error text itself is still valid UTF-8.
  EXPECT_EQ(chosen_path_text("/tmp/caf\xe9.pdf").error(),
            "Quorvane cannot use \u201c/tmp/caf\ufffd.pdf\u201d: its name is not valid UTF-8. "
            "Rename the file or folder and choose it again.");
}

TEST(CommandLine, DataDirectoryOverride) {
  // argv points into the strings owned by `args`, which outlive the call. parse_command_line gets
  // the same char** shape that main receives.
  auto parse = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
  };
  auto none = parse({"quorvane"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->data_dir);

  auto spaced = parse({"quorvane", "--data-dir", "/tmp/q"});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->data_dir, std::filesystem::path("/tmp/q"));

  // A relative value given after '=' comes back absolute, with its last component unchanged.
  auto joined = parse({"quorvane", "--data-dir=rel/dir"});
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->data_dir->is_absolute());
  EXPECT_EQ(joined->data_dir->filename(), "dir");

  // A missing value and an empty value after '=' fail alike. An unknown option is quoted in
  // backticks, and --help succeeds with show_help set rather than failing.
  EXPECT_EQ(parse({"quorvane", "--data-dir"}).error(), "--data-dir needs a directory");
  EXPECT_EQ(parse({"quorvane", "--data-dir="}).error(), "--data-dir needs a directory");
  EXPECT_EQ(parse({"quorvane", "--verbose"}).error(), "unknown option `--verbose`");
  EXPECT_TRUE(parse({"quorvane", "--help"})->show_help);
}

// An override is returned exactly as given. Without one, the result must agree with
// resolve_default_app_data_dir in both success and value, so the test also holds where no default
// can be resolved.
TEST(CommandLine, TheOverrideIsTheDataDirectory) {
  GtkShellHost overridden(std::filesystem::path("/srv/quorvane"));
  EXPECT_EQ(overridden.app_data_dir().value(), std::filesystem::path("/srv/quorvane"));
  GtkShellHost desktop(std::nullopt);
  auto resolved = desktop.app_data_dir();
  auto expected = resolve_default_app_data_dir();
  ASSERT_EQ(resolved.ok(), expected.ok());
  if (resolved) {
    EXPECT_EQ(*resolved, *expected);
  }
}

TEST(MainThread, WorkersNeverRunTheTaskThemselves) {
  // No loop runs, so the main context is free: a worker must still leave the task to the
  // thread that iterates the loop, in the order posted.
  std::vector<std::thread::id> ran_on;
  std::vector<int> order;
  // Both tasks are posted from the worker, which is joined before any loop iteration. An empty
  // `order` afterwards shows that run_on_main_thread queued the tasks rather than running them
  // inline.
  std::thread worker([&] {
    run_on_main_thread([&] {
      ran_on.push_back(std::this_thread::get_id());
      order.push_back(1);
    });
    run_on_main_thread([&] { order.push_back(2); });
  });
  worker.join();
  EXPECT_TRUE(order.empty());
  // With FALSE the call never blocks and returns whether it dispatched something, so the loop ends
  // once every pending source has run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The first task must have run exactly once, on the test's own thread, the one iterating the
  // default main context.
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace quorvane

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app_fixture.h"
#include "lib/dispatcher.h"
#include "lib/results.h"

namespace quorvane::testing {
namespace {

using DispatcherTest = AppTest;

TEST_F(DispatcherTest, NamesMatchExactlyOrAreNotFound) {
  for (const std::string name :
       {"List_matters", "list_matters ", " list_matters", "LIST_MATTERS", "", "list", "Ask"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_text(app(), name), "Command " + name + " not found");
  }
}

TEST_F(DispatcherTest, ArgumentErrorsAreComposedFromKeyCommandAndDetail) {
  struct Case {
    std::string command, args, expected;
  };
  const Case cases[] = {
      {"list_documents", "{}",
       "invalid args `matterId` for command `list_documents`: command list_documents missing "
       "required key matterId"},
      // A payload that is not an object has no keys at all.
      {"list_messages", "[1,2]",
       "invalid args `matterId` for command `list_messages`: command list_messages missing "
       "required key matterId"},
      {"create_matter", "",
       "invalid args `name` for command `create_matter`: command "
       "create_matter missing required key name"},
      {"list_documents", R"({"matterId":5})",
       "invalid args `matterId` for command `list_documents`: invalid type: integer `5`, "
       "expected a string"},
      {"create_matter", R"({"name":null})",
       "invalid args `name` for command `create_matter`: invalid type: null, expected a string"},
      {"list_audit_log", R"({"limit":"5"})",
       "invalid args `limit` for command `list_audit_log`: invalid type: string \"5\", expected "
       "i64"},
      {"delete_matter", R"({"matterId":"a","matterId":"b"})",
       "invalid args `matterId` for command `delete_matter`: duplicate field `matterId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(error_text(app(), c.command, c.args), c.expected);
  }
}

TEST_F(DispatcherTest, APayloadThatIsNotJsonIsAnsweredWithTheReadersText) {
  // Never read as a call without arguments: a broken `limit` must not list the default 200.
  struct Case {
    std::string command, key, args, detail;
  };
  const Case cases[] = {
      {"list_audit_log", "limit", "{",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected end "
       "of input; expected string literal"},
      {"list_audit_log", "limit", "{}{}",
       "parse error at line 1, column 3: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"list_audit_log", "limit", R"({"limit":5} x)",
       "parse error at line 1, column 13: syntax error while parsing value - invalid literal; "
       "last read: '5} x'; expected end of input"},
      {"list_audit_log", "limit", R"({"limit":1e999})", "number overflow parsing '1e999'"},
      {"create_matter", "name", "{\"name\":\"a\xFF\"}",
       "parse error at line 1, column 11: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"a\xEF\xBF\xBD'"},
      {"create_matter", "name", R"({"name":"\ud800"})",
       "parse error at line 1, column 16: syntax error while parsing value - invalid string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"list_documents", "matterId", "{\"matterId\":" + std::string(1'000'000, '[') + "}",
       "nested deeper than 512 levels at line 1, column 524"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 40));
    EXPECT_EQ(error_text(app(), c.command, c.args),
              "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.detail);
  }
  EXPECT_TRUE(ok_json(app(), "list_matters", "{").is_array());  // reads no key: still served
  EXPECT_TRUE(ok_json(app(), "list_audit_log", R"({"limit":1})").is_array());
}

TEST_F(DispatcherTest, OptionalArgumentMayBeAbsentOrNullAndExtraKeysAreIgnored) {
  for (const std::string args :
       {"{}", R"({"limit":null})", R"({"limit":50})", R"({"limit":3,"unknown":[1,{}]})"}) {
    SCOPED_TRACE(args);
    EXPECT_TRUE(call(app(), "list_audit_log", args).ok);
  }
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerOnTheCallingThreadBeforeReturning) {
  const Answer answer = call(app(), "list_matters");
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.before_return);
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsynchronousCommandsReadTheirArgumentsOnAWorker) {
  const Answer answer = call(app(), "save_settings", R"({"input":{}})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text,
            "invalid args `input` for command `save_settings`: missing field `ollamaUrl`");
  EXPECT_NE(answer.thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, ABodyThatDiesHoldingTheLockIsAnsweredAndPoisonsIt) {
  const CommandSpec dying{"dying", true, [](CommandCall& call) -> Result<Json> {
                            auto state = call.state();
                            if (!state) return state.err();
                            auto lock = (*state)->lock();
                            if (!lock) return lock.err();
                            throw std::runtime_error("disk vanished");
                          }};
  CommandEnvironment environment;
  environment.host = &host_;
  environment.keychain = keychain_.get();
  environment.db = &db();
  CommandCall call("dying", "{}", environment);
  std::vector<std::pair<bool, std::string>> replies;
  std::thread worker([&] {
    run_command(dying, call, [&](bool ok, std::string text) { replies.emplace_back(ok, text); });
  });
  worker.join();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].first);
  EXPECT_EQ(replies[0].second, "The command dying stopped unexpectedly: disk vanished");
  EXPECT_EQ(error_text(app(), "list_matters"), "poisoned lock: another task failed inside");
}

TEST(DispatcherBeforeSetupTest, CommandsNeedTheRegisteredState) {
  TempDir dir;
  FakeHost host(dir.path());
  AppOptions options;
  options.keychain = std::make_shared<MemoryCredentialStore>();
  App app(host, options);
  EXPECT_EQ(error_text(app, "list_matters"),
            "state not managed for field `state` on command `list_matters`. You must call "
            "`.manage()` before using this command");
  // The state is read before the page's keys.
  EXPECT_EQ(error_text(app, "save_settings"),
            "state not managed for field `state` on command `save_settings`. You must call "
            "`.manage()` before using this command");
  app.handle_exit_request();  // nothing registered: nothing to stop
}

TEST(ResultWritersTest, AskAndTestResultsKeepTheirKeyOrder) {
  ConversationMessage user{"u1", "m1", "user", "Q?", {}, "2025-01-01T00:00:00+00:00"};
  ConversationMessage assistant{"a1",
                                "m1",
                                "assistant",
                                "A.",
                                {{"d1", "MSA.pdf", "passage 1", "text"}},
                                "2025-01-01T00:00:01+00:00"};
  EXPECT_EQ(
      *to_json_text(serialize_ask_result({user, assistant})),
      R"({"user":{"id":"u1","matterId":"m1","role":"user","content":"Q?","citations":[],)"
      R"("createdAt":"2025-01-01T00:00:00+00:00"},"assistant":{"id":"a1","matterId":"m1",)"
      R"("role":"assistant","content":"A.","citations":[{"docId":"d1","docName":"MSA.pdf",)"
      R"("locator":"passage 1","snippet":"text"}],"createdAt":"2025-01-01T00:00:01+00:00"}})");
  EXPECT_EQ(*to_json_text(serialize_test_result({true, "Connected — 3 models"})),
            R"({"ok":true,"detail":"Connected — 3 models"})");
}

}  // namespace
}  // namespace quorvane::testing

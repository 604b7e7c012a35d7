#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "app_fixture.h"
#include "db/statements.h"
#include "lib/settings.h"

namespace quorvane::testing {
namespace {

// Clears the three environment defaults for a test and restores them after it.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"OLLAMA_URL", "QUORVANE_GEN_MODEL",
                                           "QUORVANE_EMBED_MODEL"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class SettingsTest : public AppTest {
 protected:
  Json settings() { return ok_json(app(), "get_settings"); }
  std::optional<std::string> row(const std::string& key) {
    std::optional<std::string> value;
    with_db([&](const Connection& db) { value = select_setting(db, key); });
    return value;
  }
  void put_row(const std::string& key, const std::string& value) {
    with_db([&](const Connection& db) { ASSERT_TRUE(upsert_setting(db, key, value)); });
  }
  std::optional<std::string> stored_key(std::string_view account) {
    return get_credential(*keychain_, account);
  }

  static std::string save_args(const std::string& extra = "",
                               const std::string& provider = "anthropic") {
    return R"({"input":{"ollamaUrl":"  http://10.0.0.2:11434 ","genModel":"llama3",)"
           R"("embedModel":"nomic-embed-text","cloudEnabled":true,"cloudProvider":")" +
           provider +
           R"(","claudeModel":" claude-x ","openaiModel":"gpt-x","googleModel":"gemini-x")" +
           extra + "}}";
  }

  ScopedEnvironment environment_;
};

TEST_F(SettingsTest, EmptyTableGivesTheDefaults) {
  EXPECT_EQ(
      *to_json_text(settings()),
      R"({"ollamaUrl":"http://127.0.0.1:11434","genModel":"qwen3:8b",)"
      R"("embedModel":"nomic-embed-text","cloudEnabled":false,"cloudProvider":"anthropic",)"
      R"("claudeModel":"claude-opus-4-8","openaiModel":"gpt-5","googleModel":"gemini-2.5-pro",)"
      R"("hasClaudeKey":false,"claudeKeyHint":"","hasOpenaiKey":false,"openaiKeyHint":"",)"
      R"("hasGoogleKey":false,"googleKeyHint":"","hasLogo":false,"logoFilename":null,)"
      R"("logoResetAt":null})");
}

TEST_F(SettingsTest, EnvironmentDefaultsApplyOnlyToAbsentRows) {
  environment_.set("QUORVANE_GEN_MODEL", "");
  environment_.set("OLLAMA_URL", "http://gpu-box:11434");
  environment_.set("QUORVANE_EMBED_MODEL", "\xff\xfe not unicode");
  put_row("ollama_url", "http://from-row:1");
  const Json view = settings();
  EXPECT_EQ(view["genModel"], "");
  EXPECT_EQ(view["ollamaUrl"], "http://from-row:1");
  EXPECT_EQ(view["embedModel"], "nomic-embed-text");
}

TEST_F(SettingsTest, StoredRowsAreUsedAsStoredAndSwitchesNeedExactTrue) {
  put_row("cloud_provider", "");
  put_row("logo_filename", "");
  for (const std::string value : {"TRUE", "1", "true ", "yes"}) {
    put_row("cloud_enabled", value);
    put_row("has_logo", value);
    const Json view = settings();
    EXPECT_EQ(view["cloudEnabled"], false) << value;
    EXPECT_EQ(view["hasLogo"], false) << value;
    EXPECT_EQ(view["cloudProvider"], "");
    EXPECT_EQ(view["logoFilename"], "");
  }
  put_row("cloud_enabled", "true");
  EXPECT_EQ(settings()["cloudEnabled"], true);
}

TEST(KeyHintTest, LastFourCharactersAfterAnEllipsis) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"abc", ""},
      {"abcd", "\u2026abcd"},
      {"sk-ant-123wxyz", "\u2026wxyz"},
      {"key-\u00e9\u00e8\u4e2d\U0001F511", "\u2026\u00e9\u00e8\u4e2d\U0001F511"},
      {"\u00e9\u00e8\u4e2d", ""},
  };
  for (const auto& [key, hint] : cases) EXPECT_EQ(key_hint(key), hint) << key.value_or("none");
}

TEST_F(SettingsTest, KeysShowPresenceAndHintOnly) {
  ASSERT_TRUE(set_credential(*keychain_, kClaudeKeyAccount, "abc"));
  ASSERT_TRUE(set_credential(*keychain_, kOpenaiKeyAccount, "sk-secret-wxyz"));
  ASSERT_TRUE(set_credential(*keychain_, kGoogleKeyAccount, ""));
  const Json view = settings();
  EXPECT_EQ(view["hasClaudeKey"], true);
  EXPECT_EQ(view["claudeKeyHint"], "");
  EXPECT_EQ(view["hasOpenaiKey"], true);
  EXPECT_EQ(view["openaiKeyHint"], "\u2026wxyz");
  EXPECT_EQ(view["hasGoogleKey"], false) << "an empty secret is no key";
  EXPECT_EQ(view.dump().find("secret"), std::string::npos);
}

TEST_F(SettingsTest, SaveWritesTrimmedRowsAndAnswersTheStoredView) {
  const Json view = ok_json(app(), "save_settings", save_args());
  EXPECT_EQ(view["ollamaUrl"], "http://10.0.0.2:11434");
  EXPECT_EQ(view["claudeModel"], "claude-x");
  EXPECT_EQ(view["cloudEnabled"], true);
  EXPECT_EQ(row("ollama_url"), "http://10.0.0.2:11434");
  EXPECT_EQ(row("cloud_enabled"), "true");
  EXPECT_EQ(view, settings());

  ok_json(app(), "save_settings", save_args().replace(save_args().find("true"), 4, "false"));
  EXPECT_EQ(row("cloud_enabled"), "false") << "off is stored, the row is not deleted";
}

TEST_F(SettingsTest, ProviderIsStoredOnlyWhenExactlyKnown) {
  const std::pair<std::string, std::string> cases[] = {
      {"anthropic", "anthropic"}, {"openai", "openai"},     {"google", "google"},
      {"OpenAI", "anthropic"},    {"openai ", "anthropic"}, {"mistral", "anthropic"},
      {"", "anthropic"},
  };
  for (const auto& [sent, stored] : cases) {
    const Json view = ok_json(app(), "save_settings", save_args("", sent));
    EXPECT_EQ(row("cloud_provider"), stored) << sent;
    EXPECT_EQ(view["cloudProvider"], stored) << sent;
  }
}

TEST_F(SettingsTest, ArgumentErrorsStoreNothing) {
  const auto writes = keychain_->write_count();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"input":{"ollamaUrl":"u","genModel":"g","embedModel":"e","cloudEnabled":false,)"
       R"("cloudProvider":"openai","claudeModel":"c","openaiModel":"o"}})",
       "missing field `googleModel`"},
      {save_args(R"(,"genModel":"again")"), "duplicate field `genModel`"},
      {R"({"input":{"cloudEnabled":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {save_args(R"(,"claudeApiKey":7)"), "invalid type: integer `7`, expected a string"},
      {R"({"input":"all"})", "invalid type: string \"all\", expected a map"},
      {"{}", "command save_settings missing required key input"},
  };
  for (const auto& [args, detail] : cases) {
    EXPECT_EQ(error_text(app(), "save_settings", args),
              "invalid args `input` for command `save_settings`: " + detail);
  }
  EXPECT_EQ(row("ollama_url"), std::nullopt);
  EXPECT_EQ(row("cloud_provider"), std::nullopt);
  EXPECT_EQ(keychain_->write_count(), writes);
}

TEST_F(SettingsTest, ApiKeysFollowTheAbsentEmptyAndTrimmedRules) {
  ASSERT_TRUE(set_credential(*keychain_, kClaudeKeyAccount, "old-claude-key"));
  ASSERT_TRUE(set_credential(*keychain_, kGoogleKeyAccount, "old-google-key"));
  const auto writes = keychain_->write_count();

  // All absent (or null): the keychain is not touched.
  Json view = ok_json(app(), "save_settings", save_args(R"(,"openaiApiKey":null)"));
  EXPECT_EQ(keychain_->write_count(), writes);
  EXPECT_EQ(view["claudeKeyHint"], "\u2026-key");

  view = ok_json(app(), "save_settings",
                 save_args(R"(,"claudeApiKey":"","openaiApiKey":"  sk-new-wxyz\t",)"
                           R"("googleApiKey":"   ")"));
  EXPECT_EQ(stored_key(kClaudeKeyAccount), std::nullopt);
  EXPECT_EQ(view["hasClaudeKey"], false);
  EXPECT_EQ(view["claudeKeyHint"], "");
  EXPECT_EQ(stored_key(kOpenaiKeyAccount), "sk-new-wxyz");
  EXPECT_EQ(view["openaiKeyHint"], "\u2026wxyz");
  EXPECT_EQ(view["hasGoogleKey"], false) << "blanks only store an empty secret";
}

TEST_F(SettingsTest, FailingRowStopsTheSaveWithEarlierRowsKept) {
  with_db([](const Connection& db) {
    ASSERT_TRUE(db.execute(
        "CREATE TRIGGER refuse_openai BEFORE INSERT ON settings WHEN NEW.key = 'openai_model' "
        "BEGIN SELECT RAISE(ABORT, 'openai model refused'); END"));
  });
  EXPECT_EQ(error_text(app(), "save_settings", save_args(R"(,"claudeApiKey":"new-claude-key")")),
            "openai model refused");
  EXPECT_EQ(row("claude_model"), "claude-x");
  EXPECT_EQ(row("openai_model"), std::nullopt);
  EXPECT_EQ(row("google_model"), std::nullopt);
  EXPECT_EQ(stored_key(kClaudeKeyAccount), std::nullopt) << "no key is applied";
}

TEST_F(SettingsTest, ConcurrentSavesAreSeenWholeOrNotAtAll) {
  auto input = [](const std::string& v) {
    return Json{{"input",
                 {{"ollamaUrl", v},
                  {"genModel", v},
                  {"embedModel", v},
                  {"cloudEnabled", false},
                  {"cloudProvider", "openai"},
                  {"claudeModel", v},
                  {"openaiModel", v},
                  {"googleModel", v}}}}
        .dump();
  };
  auto whole = [](const Json& view) {
    const Json& v = view["genModel"];
    return view["ollamaUrl"] == v && view["embedModel"] == v && view["claudeModel"] == v &&
           view["openaiModel"] == v && view["googleModel"] == v;
  };
  ok_json(app(), "save_settings", input("start"));

  std::vector<std::future<bool>> saves;
  for (int i = 0; i < 16; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    saves.push_back(done->get_future());
    app().dispatch("save_settings", input("save " + std::to_string(i)),
                   [done](bool ok, const std::string&) { done->set_value(ok); });
  }
  auto pending = [&] {
    return std::any_of(saves.begin(), saves.end(), [](const std::future<bool>& f) {
      return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    });
  };
  while (pending()) {
    const Json view = settings();
    ASSERT_TRUE(whole(view)) << view.dump();
  }
  for (auto& save : saves) EXPECT_TRUE(save.get());
  EXPECT_TRUE(whole(settings()));
}

// A keychain that refuses to store one account's secret.
class RefusingStore : public CredentialStore {
 public:
  RefusingStore(std::shared_ptr<MemoryCredentialStore> inner, std::string account)
      : inner_(std::move(inner)), account_(std::move(account)) {}
  StoreRead read(std::string_view account) override { return inner_->read(account); }
  std::optional<StoreFailure> write(std::string_view account,
                                    const std::vector<std::uint8_t>& secret) override {
    if (account == account_) return StoreFailure{StoreFailure::Kind::kFailed, "refused"};
    return inner_->write(account, secret);
  }
  std::optional<StoreFailure> remove(std::string_view account) override {
    return inner_->remove(account);
  }

 private:
  std::shared_ptr<MemoryCredentialStore> inner_;
  std::string account_;
};

TEST_F(SettingsTest, KeychainFailureLeavesRowsAndEarlierKeysSaved) {
  app_.reset();
  AppOptions options;
  options.keychain = std::make_shared<RefusingStore>(keychain_, std::string(kOpenaiKeyAccount));
  App refusing(host_, options);
  ASSERT_TRUE(refusing.setup());

  EXPECT_EQ(error_text(refusing, "save_settings",
                       save_args(R"(,"claudeApiKey":"new-claude-key","openaiApiKey":"sk-o",)"
                                 R"("googleApiKey":"google-key")")),
            "Could not save to the system keychain: Platform secure storage failure: refused");
  EXPECT_EQ(stored_key(kClaudeKeyAccount), "new-claude-key");
  EXPECT_EQ(stored_key(kGoogleKeyAccount), std::nullopt) << "later keys are left alone";
  const Json view = ok_json(refusing, "get_settings");
  EXPECT_EQ(view["googleModel"], "gemini-x") << "all eight rows were written first";
  EXPECT_EQ(view["ollamaUrl"], "http://10.0.0.2:11434");
}

}  // namespace
}  // namespace quorvane::testing

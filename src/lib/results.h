// Results that commands of several subsystems return, with their JSON forms.
#pragma once

#include <string>

#include "common/json.h"
#include "db/records.h"

namespace quorvane {

// The two messages an answered question stores.
struct AskResult {
  ConversationMessage user;
  ConversationMessage assistant;
};

// The outcome of a connection test, as the settings dialog shows it.
struct TestResult {
  bool ok = false;
  std::string detail;
};

// {"user": <message>, "assistant": <message>}
Json serialize_ask_result(const AskResult& result);
// {"ok": <bool>, "detail": <text>}
Json serialize_test_result(const TestResult& result);

}  // namespace quorvane

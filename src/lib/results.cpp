/*
 * Turns the two shared command results into JSON objects, each message given the form its own
 * to_json builds.
 */
#include "lib/results.h"

namespace quorvane {

Json serialize_ask_result(const AskResult& result) {
  Json json = Json::object();
  json["user"] = to_json(result.user);
  json["assistant"] = to_json(result.assistant);
  return json;
}

Json serialize_test_result(const TestResult& result) {
  Json json = Json::object();
  json["ok"] = result.ok;
  json["detail"] = result.detail;
  return json;
}

}  // namespace quorvane

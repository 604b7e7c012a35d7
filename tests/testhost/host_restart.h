// What a data folder holds, as a host started there afresh (on the session's real keychain)
// lists it: for tests that check what a kill, a race or a crash left behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_client.h"
#include "host_process.h"

namespace quorvane::testing {

// The names of the matters stored in `folder`, in the order list_matters gives them; empty,
// with a test failure, when the host does not start there. The host is then stopped by the
// exit signal.
inline std::vector<std::string> matters_after_restart(const std::filesystem::path& folder) {
  HostProcess host(folder, /*memory_keychain=*/false);
  if (host.line().rfind("listening ", 0) != 0) {
    ADD_FAILURE() << folder << " does not open after a restart";
    return {};
  }
  std::vector<std::string> names;
  for (const auto& matter : HostClient(host.line()).ok("list_matters")) {
    names.push_back(matter["name"]);
  }
  EXPECT_EQ(host.terminate(SIGTERM), 0);
  return names;
}

}  // namespace quorvane::testing

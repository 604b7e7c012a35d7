// Permission bits as an ordinary user meets them, for tests of folders and files that cannot
// be written. Root (as in CI) passes every permission check, so there the test runs, for the
// scope of an Unprivileged, with the effective ids of nobody and nogroup (65534) and gives
// what it makes to that user first; any other user is bound by the bits already.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

namespace quorvane::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

inline bool running_as_root() {
  return ::geteuid() == 0;
}

// Makes `path` (not what is inside it) belong to the user an Unprivileged scope runs as, so
// that its permission bits are the ones that count; nothing to do when not root.
inline void give_to_unprivileged(const std::filesystem::path& path) {
  if (running_as_root()) {
    EXPECT_EQ(::lchown(path.c_str(), kNobody, kNogroup), 0) << path;
  }
}

// While it lives, the process's real and effective ids are nobody's (as root; the saved ids
// stay root's, so they come back when it goes). Both: the database library checks some rights
// with access(2), which goes by the real ids. Every thread of the process changes with it.
class Unprivileged {
 public:
  Unprivileged() : as_root_(running_as_root()) {
    if (!as_root_) return;
    EXPECT_EQ(::setresgid(kNogroup, kNogroup, -1), 0);
    EXPECT_EQ(::setresuid(kNobody, kNobody, -1), 0);
  }
  ~Unprivileged() {
    if (!as_root_) return;
    EXPECT_EQ(::setresuid(0, 0, -1), 0);
    EXPECT_EQ(::setresgid(0, 0, -1), 0);
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

 private:
  const bool as_root_;
};

}  // namespace quorvane::testing

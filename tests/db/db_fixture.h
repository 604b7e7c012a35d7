// Shared by the database tests: a private temporary folder per test and a connection to a
// fresh database in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "db/database.h"
#include "db/statements.h"

namespace quorvane::testing {

inline std::vector<char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fixture with an open (plain, unkeyed) database that has the schema applied.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_.path() / "test.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(*opened));
    auto schema = apply_schema(db());
    ASSERT_TRUE(schema.ok()) << schema.error();
  }
  const Connection& db() const { return *db_; }

  TempDir dir_;
  std::optional<Connection> db_;
};

// Unwraps a Result in a test; an error ends the test with its text (gtest reports the
// exception as the failure).
template <class T>
T must(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error());
  return std::move(*result);
}
inline void must(Result<void> result) {
  if (!result.ok()) throw std::runtime_error(result.error());
}

}  // namespace quorvane::testing

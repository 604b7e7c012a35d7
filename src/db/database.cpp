/*
 * Wraps the SQLite C API in move-only owners. Connection::open applies the shared open flags, busy
 * timeout and extended codes. prepare, execute, query_first_row and execute_batch compile SQL into
 * Statements that finalize themselves when they leave scope. A Statement binds by position, steps
 * rows and reads a column only after check_class confirms its storage class. Each Statement keeps
 * the connection's raw pointer so that its errors come from that handle's sqlite3_errmsg.
 */
#include "db/database.h"

#include <sqlite3.h>

#include "common/utf8.h"

#include <string>
#include <utility>

namespace quorvane {
namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
constexpr int kOpenFlags = 0x8046;
// Ties the literal to the SQLite headers: if either side changes, the build fails instead of
// opening with other flags.
static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
constexpr int kBusyTimeoutMs = 5000;

// A null handle means sqlite3_open_v2 could not allocate one, so there is no message to read.
std::string message_of(sqlite3* db) {
  return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string("out of memory");
}

// Names for the storage classes in column-type errors; anything not listed, including SQLITE_NULL,
// reads as Null.
const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// --- Statement -----------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

// Finalizes this statement before taking the other's; finalizing a null handle does nothing, so an
// empty target is fine.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Error Statement::last_error() const {
  return fail(message_of(db_));
}

Result<void> Statement::bind_all(std::initializer_list<SqlParam> params) {
  // SQLite reports the highest placeholder number, so a statement that uses ?1 twice needs one
  // parameter.
  const int needed = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != needed) {
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
                ", needed " + std::to_string(needed));
  }
  // SQLite numbers parameters from 1. Each value is copied (SQLITE_TRANSIENT), so the borrowed
  // views need not outlive this call.
  int index = 1;
  for (const SqlParam& param : params) {
    int rc = SQLITE_OK;
    const auto& value = param.value();
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      // An empty view may have no data pointer, which SQLite would bind as NULL.
      const char* data = text->data() != nullptr ? text->data() : "";
      rc = sqlite3_bind_text64(stmt_, index, data, text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_, index, *number);
    } else if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&value)) {
      // A zero-length BLOB still binds as BLOB (a null pointer would bind NULL).
      static const std::uint8_t kEmpty = 0;
      const void* data = bytes->empty() ? &kEmpty : bytes->data();
      rc = sqlite3_bind_blob64(stmt_, index, data, bytes->size(), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt_, index);
    }
    if (rc != SQLITE_OK) return last_error();
    ++index;
  }
  return ok_result();
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return last_error();
}

// Bounds are checked before the type is read. For example, index 5 on a 3-column row fails with
// "Invalid column index: 5". The column name is read only to describe a class mismatch.
Result<void> Statement::check_class(int index, int expected) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return fail("Invalid column index: " + std::to_string(index));
  }
  const int actual = sqlite3_column_type(stmt_, index);
  if (actual == expected) return ok_result();
  const char* name = sqlite3_column_name(stmt_, index);
  return fail(std::string("Invalid column type ") + class_name(actual) +
              " at index: " + std::to_string(index) + ", name: " + (name ? name : ""));
}

Result<std::string> Statement::column_text(int index) const {
  if (auto checked = check_class(index, SQLITE_TEXT); !checked) return checked.err();
  // The text pointer is fetched before its byte count, the order SQLite asks for so that the size
  // matches the returned form.
  const auto* text = sqlite3_column_text(stmt_, index);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (text == nullptr) return std::string();
  const std::string_view view(reinterpret_cast<const char*>(text), size);
  // SQLite stores whatever bytes were bound as TEXT, so text that is not valid UTF-8 is refused
  // here rather than returned.
  if (!is_valid_utf8(view)) {
    const char* name = sqlite3_column_name(stmt_, index);
    return fail("Invalid UTF-8 text at index: " + std::to_string(index) +
                ", name: " + (name ? name : ""));
  }
  return std::string(view);
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  // Only an in-range NULL returns early; a bad index or another class falls through to column_text
  // for its error.
  if (index >= 0 && index < sqlite3_column_count(stmt_) &&
      sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  auto text = column_text(index);
  if (!text) return text.err();
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (auto checked = check_class(index, SQLITE_INTEGER); !checked) return checked.err();
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  if (auto checked = check_class(index, SQLITE_BLOB); !checked) return checked.err();
  // A zero-length BLOB comes back as a null pointer, which gives an empty vector.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (data == nullptr) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(data, data + size);
}

// --- Connection ----------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const std::string utf8 = path.string();
  const int rc = sqlite3_open_v2(utf8.c_str(), &raw, kOpenFlags, nullptr);
  // The handle is adopted before rc is checked because sqlite3_open_v2 usually returns one even on
  // failure. The message is read from it before db closes it on return.
  Connection db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return fail(message_of(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Statements are finalized by their owners before this point (none outlives a call), so
  // sqlite3_close_v2 releases the handle at once.
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

// SQLite reports autocommit off exactly while a transaction is open; a closed connection counts as
// none.
bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::string Connection::error_message() const {
  return message_of(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement is compiled; any text after it is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Wrapping before the check means a partly prepared statement is finalized on every failure
  // path.
  Statement owned(stmt, db_);
  if (rc != SQLITE_OK) return fail(message_of(db_));
  if (stmt == nullptr) return fail("not an SQL statement");  // only blanks or comments
  return owned;
}

Result<void> Connection::execute(std::string_view sql,
                                 std::initializer_list<SqlParam> params) const {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.err();
  if (auto bound = stmt->bind_all(params); !bound) return bound.err();
  while (true) {
    auto row = stmt->step();
    if (!row) return row.err();
    if (!*row) return ok_result();
  }
}

// Binds nothing, so it suits only SQL without placeholders; any placeholder would step as NULL.
Result<Statement> Connection::query_first_row(std::string_view sql) const {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.err();
  auto row = stmt->step();
  if (!row) return row.err();
  if (!*row) return fail("Query returned no rows");
  return stmt;
}

Result<void> Connection::execute_batch(std::string_view sql) const {
  const char* cursor = sql.data();
  const char* const end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // tail points just past the compiled statement, which is the start of the next one.
    const int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
    Statement stmt(raw, db_);
    if (rc != SQLITE_OK) return fail(message_of(db_));
    cursor = tail;
    // cursor has already moved to tail, so skipping whitespace or a comment still makes progress.
    if (raw == nullptr) continue;  // blanks or a comment between statements
    while (true) {
      auto row = stmt.step();
      if (!row) return row.err();
      if (!*row) break;
    }
  }
  return ok_result();
}

}  // namespace quorvane

// A thin owner of one SQLCipher connection and its prepared statements.
//
// `Connection` owns a sqlite3 handle, `Statement` a sqlite3_stmt; both close their handle
// when destroyed and are move-only. Every failure is a Result error carrying the database
// library's own message text (sqlite3_errmsg), with no prefix: that is the text commands
// pass on to the user. Column reads are strict about the storage class of the value (see
// Statement); a value of another class fails with a column-type error text.
//
// Threads: connections are opened without the library's own locking, so a connection and
// its statements must be used by one thread at a time (the caller's mutex serialises them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane {

// One parameter value and the storage class it is bound as: nullptr (or an absent optional)
// binds NULL, texts bind TEXT, integers bind INTEGER, byte spans bind BLOB. Texts and bytes
// are borrowed: they must outlive the bind call only (they are copied by the library).
class SqlParam {
 public:
  SqlParam(std::nullptr_t) {}                        // NOLINT(google-explicit-constructor)
  SqlParam(std::string_view text) : value_(text) {}  // NOLINT
  SqlParam(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  SqlParam(const char* text) : value_(std::string_view(text)) {}         // NOLINT
  SqlParam(std::int64_t number) : value_(number) {}                      // NOLINT
  SqlParam(std::span<const std::uint8_t> bytes) : value_(bytes) {}       // NOLINT
  SqlParam(const std::optional<std::string>& text) {                     // NOLINT
    if (text) value_ = std::string_view(*text);
  }
  SqlParam(const std::optional<std::string_view>& text) {  // NOLINT
    if (text) value_ = *text;
  }

  using Value =
      std::variant<std::monostate, std::string_view, std::int64_t, std::span<const std::uint8_t>>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the parameters to ?1, ?2, ... in order. The statement must have exactly as many
  // placeholders as parameters given ("Wrong number of parameters passed to query. Got 1,
  // needed 2" otherwise).
  Result<void> bind_all(std::initializer_list<SqlParam> params);

  // Runs the statement to its next row: true when a row is ready to be read, false when the
  // statement has finished. Errors carry the library's message.
  Result<bool> step();

  // Strict reads of column `index` of the current row:
  //  - text: the value must be TEXT holding valid UTF-8;
  //  - optional_text: NULL gives nullopt, TEXT a text;
  //  - int64: the value must be INTEGER;
  //  - blob: the value must be a BLOB (an empty BLOB gives no bytes).
  // Any other class fails with "Invalid column type Real at index: 5, name: embedding".
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::vector<std::uint8_t>> column_blob(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Result<void> check_class(int index, int expected) const;
  Error last_error() const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection {
 public:
  // The open settings every connection of the application uses: read-write, create, URI
  // file names and no library mutex (SQLITE_OPEN flags 0x8046), extended result codes on,
  // a busy timeout of 5,000 ms. The file is created empty when it does not exist. No key is
  // applied here (see apply_key in db/encrypted_database.h).
  // Errors: the library's message (e.g. "unable to open database file").
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Compiles one statement (the first of `sql`). Errors: the library's message, e.g.
  // "no such table: matters".
  Result<Statement> prepare(std::string_view sql) const;

  // Prepares, binds and runs one statement to completion, discarding any result rows.
  Result<void> execute(std::string_view sql, std::initializer_list<SqlParam> params = {}) const;

  // Prepares and runs one statement without parameters and returns it standing on its first
  // result row, to read that row's columns. Errors: the library's message; "Query returned
  // no rows" when there is no row.
  Result<Statement> query_first_row(std::string_view sql) const;

  // Runs every statement of `sql` in text order, discarding result rows; stops at the first
  // statement that fails and returns its error (the statements before it stay applied).
  Result<void> execute_batch(std::string_view sql) const;

  // Closes the connection now (also done by the destructor); the object is then empty.
  void close();

  bool is_open() const { return db_ != nullptr; }

  // Whether a transaction is open. A failed statement inside one may have rolled the whole
  // transaction back (a full disk, an I/O error, no memory): this says whether what was
  // written before it still stands.
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

  // The library's message for the last failure on this connection.
  std::string error_message() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace quorvane

#pragma once
// A thin RAII layer over the SQLite C API: the connection with its cache of prepared statements, a
// statement in use (reset when it goes out of scope), and the write transaction.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sqlite3.h>

#include <tolvane/store/store.hpp>

namespace tolvane::store::detail {

class Statement;

class Connection {
 public:
  // Opens `path` read-write, creating it, with URI names allowed and without SQLite's own mutex
  // (a connection is used by one thread at a time).
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] sqlite3* raw() const { return db_; }

  // Runs a batch of statements without results.
  [[nodiscard]] Result<void> exec(const char* sql);
  // A prepared statement for `sql`, prepared once per connection and reused.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // The database error for the connection's last failure.
  [[nodiscard]] StoreError error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// A cached statement while it is in use. Its bindings and state are cleared when it goes out of scope,
// so it holds no read snapshot past its use.
class Statement {
 public:
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based as in SQL; values are copied, so temporaries may be bound.
  [[nodiscard]] Result<void> bind(int index, std::string_view text);
  [[nodiscard]] Result<void> bind(int index, ByteView blob);
  [[nodiscard]] Result<void> bind(int index, std::int64_t value);

  // Advances to the next row: true when a row is there, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Runs a statement that returns no rows to completion.
  [[nodiscard]] Result<void> run();

  // Column readers check the stored type, as a value of an unexpected type is a database fault.
  [[nodiscard]] Result<std::int64_t> integer(int column) const;
  [[nodiscard]] Result<std::string> text(int column) const;
  [[nodiscard]] Result<Bytes> blob(int column) const;

  [[nodiscard]] int changes() const { return sqlite3_changes(db_); }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] Result<void> check_bind(int rc) const;
  [[nodiscard]] Result<void> check_type(int column, int expected) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// "BEGIN IMMEDIATE" … "COMMIT": the write lock is taken at once, so that the reads that decide a write
// cannot be overtaken by another writer. Leaving the scope without a commit rolls back, but only when
// the connection is still inside a transaction (a failed statement or COMMIT may already have ended it).
class WriteTransaction {
 public:
  [[nodiscard]] static Result<WriteTransaction> begin(Connection& connection);

  WriteTransaction(WriteTransaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  ~WriteTransaction();

  [[nodiscard]] Result<void> commit();

 private:
  explicit WriteTransaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // null once committed or moved from
};

struct Access {
  static Connection& connection(Store& store) { return *store.connection_; }
  static Store make(std::unique_ptr<Connection> connection, std::size_t capacity) {
    return Store(std::move(connection), capacity);
  }
};

// Binds each argument in order to ?1, ?2, …
template <class... Args>
Result<void> bind_all(Statement& statement, const Args&... args) {
  int index = 0;
  Result<void> result;
  ((result = result ? statement.bind(++index, args) : result), ...);
  return result;
}

// Prepares `sql`, binds `args` and returns the first row's integer column 0, if any.
template <class... Args>
Result<std::optional<std::int64_t>> query_integer(Connection& connection, std::string_view sql,
                                                  const Args&... args) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto ok = bind_all(*statement, args...); !ok) return std::unexpected(ok.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  auto value = statement->integer(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

// Runs `body` inside a write transaction and commits when it succeeds; when `body` fails, what it wrote is
// rolled back and its error returned.
template <class Body>
std::invoke_result_t<Body&> in_write_transaction(Connection& connection, Body&& body) {
  auto transaction = WriteTransaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto result = body();
  if (!result) return result;
  if (auto ok = transaction->commit(); !ok) return std::unexpected(ok.error());
  return result;
}

// Inserts a new operation in phase "accepted" with an empty journal and returns its id.
[[nodiscard]] Result<std::int64_t> insert_accepted_operation(Connection& connection,
                                                             std::string_view appliance,
                                                             std::string_view command, ByteView identity,
                                                             ByteView descriptor);

// The id of the appliance's newest completed operation, if any.
[[nodiscard]] Result<std::optional<std::int64_t>> last_completed_id(Connection& connection,
                                                                    std::string_view appliance);

// Reads the `OperationRecord` columns id,appliance,command,phase,descriptor,journal from the current row.
[[nodiscard]] Result<OperationRecord> read_operation(const Statement& statement);
// Runs a prepared query with the `OperationRecord` columns and returns its first row, if any.
[[nodiscard]] Result<std::optional<OperationRecord>> first_operation(Statement& statement);

}  // namespace tolvane::store::detail

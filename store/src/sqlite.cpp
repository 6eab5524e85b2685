#include "sqlite.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <tolvane/platform/text.hpp>

namespace tolvane::store::detail {

namespace {

// SQLite's message for the connection's last failure. For a failure of the file system SQLite says only
// "disk I/O error", which reads the same for a full disk as for a failing one; the operating system's
// error then tells the operator which it is. SQLite records that error for I/O failures only.
StoreError database_error(sqlite3* db, std::string message) {
  const int os_error = sqlite3_system_errno(db);
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_IOERR && os_error != 0)
    message += ": " + platform::os_error_text(os_error);
  return StoreError(StoreError::Kind::Database, std::move(message));
}

std::string_view type_name(int type) {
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

// The database holds journals and events in plain text: it is made owner-only right after SQLite has
// opened (and so created) it, and SQLite gives its "-wal" and "-shm" files the database file's mode when
// it creates them, which comes later. Files left wider by an earlier version are narrowed too. Only the
// paths are used: opening and closing a descriptor of the file here would drop the POSIX locks of every
// other connection of this process on it.
void keep_database_private(const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = name + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      (void)::chmod(file.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(StoreError(StoreError::Kind::Database, "path is not valid text for the database"));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even when opening fails; it carries the message and must be closed.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(StoreError(StoreError::Kind::Database, std::move(message)));
  }
  keep_database_private(name);
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_)
    sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Result<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return std::unexpected(database_error(db_, std::move(text)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      return std::unexpected(error());
    }
    found = statements_.emplace(std::string(sql), stmt).first;
  }
  return Statement(db_, found->second);
}

StoreError Connection::error() const {
  return database_error(db_, sqlite3_errmsg(db_));
}

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, sqlite3_errmsg(db_)));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, ByteView blob) {
  // A null pointer would bind NULL, not an empty blob, and every blob column is NOT NULL.
  if (blob.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(database_error(db_, sqlite3_errmsg(db_)));
  }
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

Result<void> Statement::check_type(int column, int expected) const {
  const int actual = sqlite3_column_type(stmt_, column);
  if (actual != expected) {
    return std::unexpected(
        StoreError(StoreError::Kind::Database,
                   fmt::format("invalid column type {} at index {}, name {}", type_name(actual), column,
                               sqlite3_column_name(stmt_, column))));
  }
  return {};
}

Result<std::int64_t> Statement::integer(int column) const {
  if (auto ok = check_type(column, SQLITE_INTEGER); !ok) return std::unexpected(ok.error());
  return sqlite3_column_int64(stmt_, column);
}

Result<std::string> Statement::text(int column) const {
  if (auto ok = check_type(column, SQLITE_TEXT); !ok) return std::unexpected(ok.error());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

Result<Bytes> Statement::blob(int column) const {
  if (auto ok = check_type(column, SQLITE_BLOB); !ok) return std::unexpected(ok.error());
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return Bytes{};
  return Bytes(data, data + size);
}

Result<WriteTransaction> WriteTransaction::begin(Connection& connection) {
  auto begin = connection.prepare("BEGIN IMMEDIATE");
  if (!begin) return std::unexpected(begin.error());
  if (auto ok = begin->run(); !ok) return std::unexpected(ok.error());
  return WriteTransaction(connection);
}

WriteTransaction::~WriteTransaction() {
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_->raw()) == 0) {
    // The caller already has the first error; a failing rollback has nothing to add to it.
    (void)connection_->exec("ROLLBACK");
  }
}

Result<void> WriteTransaction::commit() {
  auto commit = connection_->prepare("COMMIT");
  if (!commit) return std::unexpected(commit.error());
  if (auto ok = commit->run(); !ok) return std::unexpected(ok.error());
  connection_ = nullptr;
  return {};
}

Result<OperationRecord> read_operation(const Statement& statement) {
  OperationRecord record;
  auto id = statement.integer(0);
  if (!id) return std::unexpected(id.error());
  record.id = *id;
  auto appliance = statement.text(1);
  if (!appliance) return std::unexpected(appliance.error());
  record.appliance = std::move(*appliance);
  auto command = statement.text(2);
  if (!command) return std::unexpected(command.error());
  record.command = std::move(*command);
  auto phase = statement.text(3);
  if (!phase) return std::unexpected(phase.error());
  record.phase = std::move(*phase);
  auto descriptor = statement.blob(4);
  if (!descriptor) return std::unexpected(descriptor.error());
  record.descriptor = std::move(*descriptor);
  auto journal = statement.blob(5);
  if (!journal) return std::unexpected(journal.error());
  record.journal = std::move(*journal);
  return record;
}

Result<std::optional<OperationRecord>> first_operation(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<OperationRecord>{};
  auto record = read_operation(statement);
  if (!record) return std::unexpected(record.error());
  return std::optional<OperationRecord>(std::move(*record));
}

}  // namespace tolvane::store::detail

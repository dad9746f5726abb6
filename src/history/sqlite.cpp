/*
 * Turns sqlite3 return codes into base::Result errors with SQLite's message and ties each handle
 * to a deleter. A Database prepares Statements; a Statement is bound, stepped, read by column
 * while step answers true, and reset before it is bound again. A Transaction points at its
 * Database, which must stay in place until the commit or rollback.
 */
#include "history/sqlite.h"

#include <sqlite3.h>

namespace history {

namespace {
// The connection's message is more specific than the generic text but describes its latest error,
// so it is used only when the codes match. A default-made Statement has no connection and gets the
// generic text.
base::Result<void> fail_with(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return base::fail(std::string(sqlite3_errmsg(db)));
  return base::fail(std::string(sqlite3_errstr(rc)));
}
}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

base::Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail_with(db_, rc);
}

base::Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

base::Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

base::Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary may be passed, as
  // history_search does with its pattern. A view with a null data pointer binds NULL, not an empty
  // string.
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }

base::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(fail_with(db_, rc).error());
}

base::Result<void> Statement::reset() {
  // After a failed step this returns that step's error again. Bound values survive a reset.
  int rc = sqlite3_reset(stmt_.get());
  if (rc == SQLITE_OK) return {};
  return fail_with(db_, rc);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

std::optional<std::int64_t> Statement::int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return sqlite3_column_int64(stmt_.get(), column);
}

std::optional<double> Statement::real(int column) const {
  if (is_null(column)) return std::nullopt;
  return sqlite3_column_double(stmt_.get(), column);
}

std::optional<std::string> Statement::text(int column) const {
  if (is_null(column)) return std::nullopt;
  // The text must be fetched before the size: fetching may convert the value to UTF-8, and the
  // size then counts the converted bytes.
  auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  int size = sqlite3_column_bytes(stmt_.get(), column);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

// With close_v2 a connection that still has statements closes once the last is finalized.
void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

base::Result<Database> Database::open(const std::filesystem::path& file, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Database db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return std::unexpected(fail_with(raw, rc).error());
  // Keeps codes primary, as last_error_busy compares them: a busy snapshot then reads as
  // SQLITE_BUSY (5), not 517.
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return db;
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; text after it is ignored. Blank or comment-only
  // SQL succeeds with a null statement.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(fail_with(db_.get(), rc).error());
  }
  if (stmt == nullptr) return base::fail("empty statement");
  return Statement(db_.get(), stmt);
}

base::Result<void> Database::exec(std::string_view sql) {
  auto stmt = TRY(prepare(sql));
  while (TRY(stmt.step())) {
  }
  return {};
}

base::Result<void> Database::checkpoint() {
  int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  return fail_with(db_.get(), rc);
}

bool Database::last_error_busy() const {
  int rc = sqlite3_errcode(db_.get());
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }

std::string Database::error_text() const { return sqlite3_errmsg(db_.get()); }

base::Result<Transaction> Transaction::begin(Database& db) {
  TRY(db.exec("begin"));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("rollback");
}

base::Result<void> Transaction::commit() {
  // When the commit fails, db_ stays set and the destructor rolls back.
  TRY(db_->exec("commit"));
  db_ = nullptr;
  return {};
}

}  // namespace history

#pragma once
// A small RAII layer over the sqlite3 C API: a connection, prepared statements
// with numbered parameters, NULL-aware column reads and a transaction guard.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace history {

class Statement {
 public:
  Statement() = default;

  // Parameters are numbered from 1 (?1, ?2, ...).
  [[nodiscard]] base::Result<void> bind(int index, std::int64_t value);
  [[nodiscard]] base::Result<void> bind(int index, double value);
  [[nodiscard]] base::Result<void> bind(int index, std::string_view value);
  [[nodiscard]] base::Result<void> bind_null(int index);

  // True when a row is ready, false when the statement is done.
  [[nodiscard]] base::Result<bool> step();
  [[nodiscard]] base::Result<void> reset();

  // Columns are numbered from 0; nullopt for NULL.
  bool is_null(int column) const;
  std::optional<std::int64_t> int64(int column) const;
  std::optional<double> real(int column) const;
  std::optional<std::string> text(int column) const;
  int column_count() const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Result<void> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Database {
 public:
  // Opens read-write, creating the file when missing, with the busy time-out given.
  [[nodiscard]] static base::Result<Database> open(const std::filesystem::path& file, int busy_timeout_ms = 5000);

  [[nodiscard]] base::Result<Statement> prepare(std::string_view sql);
  // Runs SQL without parameters, discarding any rows.
  [[nodiscard]] base::Result<void> exec(std::string_view sql);

  // Copies the write-ahead log into the database file and empties the log.
  [[nodiscard]] base::Result<void> checkpoint();

  // True when the last failure was a lock held by another connection.
  bool last_error_busy() const;

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last insert, update or delete.
  std::int64_t changes() const;
  std::string error_text() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  [[nodiscard]] static base::Result<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] base::Result<void> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace history

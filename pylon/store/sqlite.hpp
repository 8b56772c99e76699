#pragma once
// The small layer over SQLite's C interface that the stores use: a
// connection with its cache of prepared statements, one use of a
// statement, and a write transaction. Nothing here knows of pools, threads
// or files other than the one a connection is opened on (database.hpp puts
// them together).
//
// Thread safety: a Connection, and the Statements and Transaction taken
// from it, belong to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "pylon/store/durability.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pylon {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kCachePages = 1000;
// Prepared statements cached per connection. Query texts vary with the
// number of placeholders, so the cache is bounded and drops the least
// recently used statement.
inline constexpr size_t kMaxCachedStatements = 128;

class Connection;

// One use of a prepared statement. Destruction resets it and clears its
// bindings, so the next user of the cached statement starts clean.
//
// Texts bound with BindText are not copied: they must stay alive until the
// Statement is destroyed or reset.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  void BindInt(int index, int64_t value);
  void BindText(int index, std::string_view value);

  // Advances to the next row: true for a row, false at the end.
  base::Result<bool> Step();
  // Steps until the statement is done (for statements without rows).
  base::Status Run();

  int64_t ColumnInt(int column) const;
  std::string_view ColumnText(int column) const;

  sqlite3_stmt* Handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* inUse)
      : conn_(conn), stmt_(stmt), inUse_(inUse) {}

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* inUse_;  // the cache entry's flag; nullptr for an uncached statement
};

class Connection {
 public:
  // Opens (creating if needed) the file at `path` with the settings every
  // connection of the host has: WAL journal, synchronous FULL (NORMAL when
  // `durability` is relaxed), kCachePages cache pages, foreign keys on and
  // a kBusyTimeoutMs busy time-out. Errors: SQLite's, and "journal mode WAL
  // is not available".
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                        Durability durability);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A cached statement for `sql`, prepared on first use. When the cached one
  // is already in use (the same text nested on one connection), a fresh
  // uncached statement is prepared.
  base::Result<Statement> Prepare(std::string_view sql);

  // Runs one or more statements separated by semicolons.
  base::Status Exec(std::string_view sql);

  // Rows changed directly by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // The rowid of the last row inserted (sqlite3_last_insert_rowid).
  int64_t LastInsertRowID() const;

  // The connection's last error as an Error value.
  base::Error LastError() const;

  sqlite3* Handle() const { return db_; }

  // Gives back what the connection keeps only to be faster next time: its
  // cached statements not in use and its unused cached pages.
  void Shed();

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void evictIdle();

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
    std::list<std::string>::iterator lru;
  };

  sqlite3* db_;
  // Looked up by the caller's text as it is, without a copy.
  std::unordered_map<std::string, Cached, base::TextHash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // most recently used first
};

// A write transaction on one connection, begun with BEGIN IMMEDIATE so that
// it holds the write lock from the start (waiting up to the busy time-out
// for it): what it reads cannot change before it commits. Rolled back on
// destruction unless committed. The file's writer (group_writer.hpp) uses
// it; other callers should use Database::Write too, which also spares them
// SQLite's busy waiting.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  base::Status Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace pylon

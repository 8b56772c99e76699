#include "pylon/store/sqlite.hpp"

#include <sqlite3.h>

#include <iterator>

namespace pylon {

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      inUse_(std::exchange(other.inUse_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (inUse_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::BindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::BindText(int index, std::string_view value) {
  // A zero-length text must still bind as '' rather than NULL, so never pass
  // a null pointer.
  sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(), SQLITE_STATIC,
                      SQLITE_UTF8);
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(conn_->LastError());
}

base::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
  }
}

int64_t Statement::ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::ColumnText(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

// ---- Connection

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                           Durability durability) {
  // SQLite counts its memory under one process-wide mutex unless told not
  // to; nothing reads the counts, and every connection of every tenant
  // would queue on that mutex for each allocation.
  [[maybe_unused]] static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();

  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return base::Fail(err);
  }
  std::unique_ptr<Connection> conn(new Connection(handle));
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);

  // journal_mode answers with the mode in effect; anything but "wal" means
  // the file cannot be used the way the stores expect.
  {
    auto st = conn->Prepare("PRAGMA journal_mode=WAL");
    if (!st) return base::Fail(st.error());
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row || st->ColumnText(0) != "wal") return base::Fail("journal mode WAL is not available");
  }
  // FULL syncs the WAL at every commit; NORMAL only at checkpoints.
  const char* sync = durability == Durability::kFull ? "FULL" : "NORMAL";
  // The tag table declares its rows the event's (ON DELETE CASCADE), which
  // SQLite would enforce by looking for tag rows by event id at every
  // deletion and for the event at every tag row stored; the store deletes
  // an event's tag rows itself, through the tag index, and spares both.
  auto set = conn->Exec(std::string("PRAGMA synchronous=") + sync + "; PRAGMA cache_size=" +
                        std::to_string(kCachePages) + "; PRAGMA foreign_keys=OFF");
  if (!set) return base::Fail(set.error());
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

base::Error Connection::LastError() const { return base::Error(sqlite3_errmsg(db_)); }

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

base::Result<Statement> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    if (!it->second.inUse) {
      it->second.inUse = true;
      return Statement(this, it->second.stmt, &it->second.inUse);
    }
    sqlite3_stmt* fresh = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &fresh, nullptr) !=
        SQLITE_OK)
      return base::Fail(LastError());
    return Statement(this, fresh, nullptr);
  }

  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(LastError());
  }
  if (cache_.size() >= kMaxCachedStatements) evictIdle();
  lru_.emplace_front(sql);
  auto [pos, inserted] = cache_.emplace(lru_.front(), Cached{stmt, true, lru_.begin()});
  return Statement(this, stmt, &pos->second.inUse);
}

void Connection::evictIdle() {
  for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
    auto entry = cache_.find(*it);
    if (entry->second.inUse) continue;
    sqlite3_finalize(entry->second.stmt);
    lru_.erase(std::next(it).base());
    cache_.erase(entry);
    return;
  }
}

void Connection::Shed() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.inUse) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    lru_.erase(it->second.lru);
    it = cache_.erase(it);
  }
  sqlite3_db_release_memory(db_);
}

base::Status Connection::Exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error err(msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return base::Fail(err);
  }
  return {};
}

// ---- Transaction

base::Result<Transaction> Transaction::Begin(Connection& conn) {
  auto st = conn.Prepare("BEGIN IMMEDIATE");
  if (!st) return base::Fail(st.error());
  if (auto done = st->Run(); !done) return base::Fail(done.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ == nullptr) return;
  if (sqlite3_get_autocommit(conn_->Handle()) != 0) return;  // already ended by SQLite
  // A connection still in its transaction after this is not used again
  // (ConnectionPool::GiveBack, GroupWriter::loop).
  if (auto st = conn_->Prepare("ROLLBACK")) (void)st->Run();
}

base::Status Transaction::Commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  auto st = conn->Prepare("COMMIT");
  if (!st) return base::Fail(st.error());
  auto done = st->Run();
  if (!done) {
    // A failed COMMIT may leave the transaction open; end it here so the
    // connection goes back to the pool clean.
    if (sqlite3_get_autocommit(conn->Handle()) == 0) (void)conn->Exec("ROLLBACK");
    return base::Fail(done.error());
  }
  return {};
}

}  // namespace pylon

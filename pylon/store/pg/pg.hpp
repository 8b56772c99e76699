#pragma once
// The small layer over libpq that the PostgreSQL store uses: a connection,
// the result of one statement, the parameters of one statement, a
// transaction guard and a pipeline. Every value reaches the server as a
// bound parameter; SQL text is only ever our own constant text.
//
// Errors carry the server's own message ("relation \"x\" does not exist"),
// and, as their cause, one of the shared values below when the failure is
// of a kind callers act on, so that `err.Is(pg::ConnectionLost())` holds.
//
// Thread safety: a Connection, and the Transaction and Pipeline taken on
// it, belong to one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

struct pg_conn;
struct pg_result;

namespace pylon::pg {

// Causes callers act on, by SQLSTATE class or connection state.
// The connection is gone or the server is shutting down (class 08, 57P0x,
// or a connection libpq reports as bad): retry on a new connection.
const base::Error& ConnectionLost();
// A unique or primary key constraint held (23505).
const base::Error& UniqueViolation();
// The transaction lost a serialization or deadlock check (40001, 40P01):
// it may be run again.
const base::Error& SerializationFailure();
// The statement ran past the statement timeout, or was cancelled (57014).
const base::Error& QueryCanceled();

// Prepared statements kept per connection; the cache starts over when full.
inline constexpr size_t kMaxPreparedStatements = 256;

struct ConnectOptions {
  // Every statement of the connection is cancelled after this long
  // (statement_timeout); zero means none.
  std::chrono::milliseconds statementTimeout{5000};
  // How long one attempt to connect may take (libpq's connect_timeout,
  // whole seconds). The URL's own setting wins.
  std::chrono::seconds connectTimeout{5};
  // When set, a peer that stops answering ends the connection within
  // about this long, on both ends (TCP keepalives and user timeout): a
  // session that holds locks must not outlive its node by much. Zero
  // leaves the system's defaults.
  std::chrono::seconds deadPeerAfter{0};
};

// The values of one statement's placeholders, $1 first. Each is copied.
class Params {
 public:
  Params& Text(std::string_view value);
  // Sent in binary, as bytea.
  Params& Bytes(std::span<const uint8_t> value);
  Params& Bytes(std::string_view value);
  Params& Int(int64_t value);
  Params& Null();

  size_t Size() const { return values_.size(); }

 private:
  friend class Connection;
  friend class Pipeline;
  struct Arrays {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<unsigned> types;
  };
  Arrays arrays() const;

  enum class Kind : uint8_t { kText, kBytes, kInt };
  std::vector<std::optional<std::string>> values_;
  std::vector<Kind> kinds_;
};

// How the server sends a result's values: as text, or in binary (bytea as
// its raw bytes, integers in network order).
enum class Format { kText, kBinary };

// The rows of one statement. Owns its PGresult.
class Result {
 public:
  explicit Result(pg_result* res) : res_(res) {}
  Result(Result&& other) noexcept;
  Result& operator=(Result&& other) noexcept;
  ~Result();
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  int Rows() const;
  int Columns() const;
  bool IsNull(int row, int column) const;
  // The value as it came: text, or the raw bytes in binary format.
  std::string_view Text(int row, int column) const;
  // A bytea value's bytes, from either format.
  std::string Bytes(int row, int column) const;
  // An integer column (int2, int4, int8) from either format, or a number
  // sent as text.
  int64_t Int(int row, int column) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  int64_t Affected() const;

  pg_result* Handle() const { return res_; }

 private:
  pg_result* res_;
};

class Connection {
 public:
  // Connects to `url` (checked with CheckUrl first), in UTF-8, with
  // synchronous commit on and the statement timeout of `options`. Errors:
  // libpq's text (which never holds the password), with ConnectionLost as
  // the cause when the server cannot be reached.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& url,
                                                        const ConnectOptions& options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with `params` (PQexecParams).
  base::Result<Result> Exec(std::string_view sql, const Params& params = {},
                            Format format = Format::kText);
  // The same through a statement prepared on this connection on first use
  // of `sql` and kept (kMaxPreparedStatements).
  base::Result<Result> ExecPrepared(std::string_view sql, const Params& params = {},
                                    Format format = Format::kText);
  // Runs constant SQL that may hold several statements and no parameters
  // (a migration's script).
  base::Status Script(std::string_view sql);

  // Whether libpq still holds the connection as usable.
  bool Ok() const;
  // Whether a transaction is open (or failed and not yet rolled back).
  bool InTransaction() const;
  bool InPipeline() const;

  pg_conn* Handle() const { return conn_; }

 private:
  friend class Pipeline;
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  // `res` (taken over) as a Result when it says success, else the error.
  base::Result<Result> check(pg_result* res) const;

  pg_conn* conn_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text to name
  size_t nextName_ = 0;
};

// BEGIN on construction, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  base::Status Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Many statements sent without waiting for each answer, and all answers
// read after one sync: one round trip for a whole group commit. A failed
// statement makes the server skip the rest up to the sync; those report
// Skipped(). The connection leaves pipeline mode on destruction.
class Pipeline {
 public:
  // Errors: libpq's (a connection with results pending cannot enter).
  static base::Result<Pipeline> Enter(Connection& conn);
  Pipeline(Pipeline&& other) noexcept;
  Pipeline& operator=(Pipeline&&) = delete;
  ~Pipeline();

  // Queues one statement. Errors: libpq's, when it cannot be sent.
  base::Status Send(std::string_view sql, const Params& params = {}, Format format = Format::kText);
  // Sends the sync and reads the answer of every statement queued since
  // the last one, in order. The outer error is the connection's (answers
  // lost); each inner one is that statement's.
  base::Result<std::vector<base::Result<Result>>> Sync();

  // The error of a statement the server skipped after an earlier failure.
  static const base::Error& Skipped();

 private:
  explicit Pipeline(Connection* conn) : conn_(conn) {}
  Connection* conn_;
  size_t pending_ = 0;  // statements sent since the last sync
};

}  // namespace pylon::pg

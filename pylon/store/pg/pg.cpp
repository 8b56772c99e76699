#include "pylon/store/pg/pg.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "pylon/store/pg/url.hpp"

namespace pylon::pg {
namespace {

// Type OIDs of the parameters we send typed; text goes untyped, so that the
// server reads it as whatever the column is (text, jsonb).
constexpr Oid kInt8Oid = 20;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt4Oid = 23;
constexpr Oid kInt2Oid = 21;

// libpq's texts end with a newline and may go on with hints on further
// lines; the first line says it.
std::string firstLine(const char* text) {
  if (text == nullptr || *text == '\0') return "unknown database error";
  std::string_view s(text);
  s = s.substr(0, s.find('\n'));
  return std::string(s);
}

const base::Error* causeFor(std::string_view sqlstate) {
  if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
      sqlstate == "57P03")
    return &ConnectionLost();
  if (sqlstate == "23505") return &UniqueViolation();
  if (sqlstate == "40001" || sqlstate == "40P01") return &SerializationFailure();
  if (sqlstate == "57014") return &QueryCanceled();
  return nullptr;
}

// The error `res` (which may be null) reports on `conn`.
base::Error resultError(const PGresult* res, const PGconn* conn) {
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary != nullptr ? std::string(primary) : firstLine(PQerrorMessage(conn));
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const base::Error* cause = causeFor(state != nullptr ? state : "");
  if (cause == nullptr && PQstatus(conn) != CONNECTION_OK) cause = &ConnectionLost();
  if (cause != nullptr) return base::Error(std::move(text), *cause);
  return base::Error(std::move(text));
}

void ignoreNotice(void*, const char*) {}

}  // namespace

const base::Error& ConnectionLost() { return base::FixedError<"database connection lost">(); }
const base::Error& UniqueViolation() { return base::FixedError<"unique violation">(); }
const base::Error& SerializationFailure() { return base::FixedError<"serialization failure">(); }
const base::Error& QueryCanceled() { return base::FixedError<"statement canceled">(); }
const base::Error& Pipeline::Skipped() {
  return base::FixedError<"not run: an earlier statement of the pipeline failed">();
}

// Params

Params& Params::Text(std::string_view value) {
  values_.emplace_back(std::string(value));
  kinds_.push_back(Kind::kText);
  return *this;
}

Params& Params::Bytes(std::span<const uint8_t> value) {
  return Bytes(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

Params& Params::Bytes(std::string_view value) {
  values_.emplace_back(std::string(value));
  kinds_.push_back(Kind::kBytes);
  return *this;
}

Params& Params::Int(int64_t value) {
  values_.emplace_back(std::to_string(value));
  kinds_.push_back(Kind::kInt);
  return *this;
}

Params& Params::Null() {
  values_.emplace_back(std::nullopt);
  kinds_.push_back(Kind::kText);
  return *this;
}

Params::Arrays Params::arrays() const {
  Arrays a;
  a.values.reserve(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) {
    const auto& v = values_[i];
    a.values.push_back(v ? v->data() : nullptr);
    a.lengths.push_back(v ? static_cast<int>(v->size()) : 0);
    a.formats.push_back(kinds_[i] == Kind::kBytes ? 1 : 0);
    a.types.push_back(kinds_[i] == Kind::kBytes ? kByteaOid
                      : kinds_[i] == Kind::kInt ? kInt8Oid
                                                : 0);
  }
  return a;
}

// Result

Result::Result(Result&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    PQclear(res_);
    res_ = std::exchange(other.res_, nullptr);
  }
  return *this;
}

Result::~Result() { PQclear(res_); }

int Result::Rows() const { return PQntuples(res_); }
int Result::Columns() const { return PQnfields(res_); }
bool Result::IsNull(int row, int column) const { return PQgetisnull(res_, row, column) != 0; }

std::string_view Result::Text(int row, int column) const {
  return {PQgetvalue(res_, row, column), static_cast<size_t>(PQgetlength(res_, row, column))};
}

std::string Result::Bytes(int row, int column) const {
  if (PQfformat(res_, column) == 1) return std::string(Text(row, column));
  size_t n = 0;
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(res_, row, column)), &n);
  if (raw == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return out;
}

int64_t Result::Int(int row, int column) const {
  std::string_view v = Text(row, column);
  if (PQfformat(res_, column) == 1) {
    const Oid type = PQftype(res_, column);
    if (type == kInt8Oid && v.size() == 8) {
      uint32_t hi, lo;
      std::memcpy(&hi, v.data(), 4);
      std::memcpy(&lo, v.data() + 4, 4);
      return static_cast<int64_t>((static_cast<uint64_t>(ntohl(hi)) << 32) | ntohl(lo));
    }
    if (type == kInt4Oid && v.size() == 4) {
      uint32_t x;
      std::memcpy(&x, v.data(), 4);
      return static_cast<int32_t>(ntohl(x));
    }
    if (type == kInt2Oid && v.size() == 2) {
      uint16_t x;
      std::memcpy(&x, v.data(), 2);
      return static_cast<int16_t>(ntohs(x));
    }
    return 0;
  }
  int64_t out = 0;
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

int64_t Result::Affected() const {
  int64_t out = 0;
  std::string_view v = PQcmdTuples(res_);
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

// Connection

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url,
                                                           const ConnectOptions& options) {
  if (auto st = CheckUrl(url); !st) return std::unexpected(st.error());
  const std::string timeout = std::to_string(options.connectTimeout.count());
  // The URL's settings override the defaults before it; the encoding after
  // it is ours to fix, since events' texts are UTF-8 byte for byte.
  std::vector<const char*> keys = {"connect_timeout", "fallback_application_name"};
  std::vector<const char*> values = {timeout.c_str(), "pylon"};
  // Probes every third of the bound, the last one given up with it.
  const int64_t dead = options.deadPeerAfter.count();
  const std::string probeEvery = std::to_string(std::max<int64_t>(1, dead / 3));
  const std::string userTimeout = std::to_string(dead * 1000);
  if (dead > 0) {
    keys.insert(keys.end(), {"keepalives", "keepalives_idle", "keepalives_interval",
                             "keepalives_count", "tcp_user_timeout"});
    values.insert(values.end(),
                  {"1", probeEvery.c_str(), probeEvery.c_str(), "2", userTimeout.c_str()});
  }
  keys.insert(keys.end(), {"dbname", "client_encoding", nullptr});
  values.insert(values.end(), {url.c_str(), "UTF8", nullptr});
  PGconn* raw = PQconnectdbParams(keys.data(), values.data(), 1);
  if (raw == nullptr) return base::Fail("out of memory");
  std::unique_ptr<Connection> conn(new Connection(raw));
  // libpq prints the server's notices to standard error by default; none
  // of ours needs reading ("already exists, skipping").
  PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
  if (PQstatus(raw) != CONNECTION_OK)
    return std::unexpected(base::Error(firstLine(PQerrorMessage(raw)), ConnectionLost()));
  // A commit is reported only once it is durable, whatever the server's
  // default, and no statement waits without end.
  auto set = conn->Exec(
      "SELECT set_config('statement_timeout', $1, false), "
      "set_config('synchronous_commit', 'on', false)",
      Params().Text(std::to_string(options.statementTimeout.count())));
  if (!set) return std::unexpected(set.error());
  if (dead > 0) {
    auto server = conn->Exec(
        "SELECT set_config('tcp_keepalives_idle', $1, false), "
        "set_config('tcp_keepalives_interval', $1, false), "
        "set_config('tcp_keepalives_count', '2', false), "
        "set_config('tcp_user_timeout', $2, false)",
        Params().Text(probeEvery).Text(userTimeout));
    if (!server) return std::unexpected(server.error());
  }
  return conn;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::Ok() const { return PQstatus(conn_) == CONNECTION_OK; }

bool Connection::InTransaction() const {
  const PGTransactionStatusType s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

bool Connection::InPipeline() const { return PQpipelineStatus(conn_) != PQ_PIPELINE_OFF; }

base::Result<Result> Connection::check(PGresult* res) const {
  const ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY)
    return Result(res);
  base::Error err = resultError(res, conn_);
  PQclear(res);
  return std::unexpected(std::move(err));
}

base::Result<Result> Connection::Exec(std::string_view sql, const Params& params, Format format) {
  const Params::Arrays a = params.arrays();
  return check(PQexecParams(conn_, std::string(sql).c_str(), static_cast<int>(params.Size()),
                            a.types.data(), a.values.data(), a.lengths.data(), a.formats.data(),
                            format == Format::kBinary ? 1 : 0));
}

base::Result<Result> Connection::ExecPrepared(std::string_view sql, const Params& params,
                                              Format format) {
  const Params::Arrays a = params.arrays();
  auto it = prepared_.find(std::string(sql));
  if (it == prepared_.end()) {
    if (prepared_.size() >= kMaxPreparedStatements) {
      if (auto st = Script("DEALLOCATE ALL"); !st) return std::unexpected(st.error());
      prepared_.clear();
    }
    std::string name = "pylon_" + std::to_string(nextName_++);
    auto prep = check(PQprepare(conn_, name.c_str(), std::string(sql).c_str(),
                                static_cast<int>(params.Size()), a.types.data()));
    if (!prep) return std::unexpected(prep.error());
    it = prepared_.emplace(std::string(sql), std::move(name)).first;
  }
  return check(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.Size()),
                              a.values.data(), a.lengths.data(), a.formats.data(),
                              format == Format::kBinary ? 1 : 0));
}

base::Status Connection::Script(std::string_view sql) {
  auto res = check(PQexec(conn_, std::string(sql).c_str()));
  if (!res) return std::unexpected(res.error());
  return {};
}

// Transaction

base::Result<Transaction> Transaction::Begin(Connection& conn) {
  auto res = conn.Exec("BEGIN");
  if (!res) return std::unexpected(res.error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  if (conn_ == nullptr || !conn_->Ok() || !conn_->InTransaction()) return;
  // (void): a rollback that fails leaves the connection in a transaction,
  // and the pool closes such a connection rather than reuse it.
  (void)conn_->Exec("ROLLBACK");
}

base::Status Transaction::Commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  auto res = conn->Exec("COMMIT");
  if (!res) return std::unexpected(res.error());
  // COMMIT of a transaction an earlier statement failed rolls it back and
  // says so only in its command tag.
  if (std::string_view(PQcmdStatus(res->Handle())) == "ROLLBACK")
    return base::Fail("the transaction was rolled back after an earlier error");
  return {};
}

// Pipeline

base::Result<Pipeline> Pipeline::Enter(Connection& conn) {
  if (PQenterPipelineMode(conn.conn_) != 1)
    return std::unexpected(resultError(nullptr, conn.conn_));
  return Pipeline(&conn);
}

Pipeline::Pipeline(Pipeline&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), pending_(std::exchange(other.pending_, 0)) {}

Pipeline::~Pipeline() {
  if (conn_ == nullptr) return;
  // (void): answers nobody asked for; a connection that cannot give them
  // stays in pipeline mode, and the pool closes it.
  if (pending_ > 0 && conn_->Ok()) (void)Sync();
  PQexitPipelineMode(conn_->conn_);
}

base::Status Pipeline::Send(std::string_view sql, const Params& params, Format format) {
  const Params::Arrays a = params.arrays();
  if (PQsendQueryParams(conn_->conn_, std::string(sql).c_str(), static_cast<int>(params.Size()),
                        a.types.data(), a.values.data(), a.lengths.data(), a.formats.data(),
                        format == Format::kBinary ? 1 : 0) != 1)
    return std::unexpected(resultError(nullptr, conn_->conn_));
  ++pending_;
  return {};
}

base::Result<std::vector<base::Result<Result>>> Pipeline::Sync() {
  PGconn* pc = conn_->conn_;
  const size_t n = std::exchange(pending_, 0);
  if (PQpipelineSync(pc) != 1) return std::unexpected(resultError(nullptr, pc));
  std::vector<base::Result<Result>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    PGresult* res = PQgetResult(pc);
    if (res == nullptr) return std::unexpected(resultError(nullptr, pc));
    if (PQresultStatus(res) == PGRES_PIPELINE_ABORTED) {
      PQclear(res);
      out.emplace_back(std::unexpected(Skipped()));
    } else {
      out.push_back(conn_->check(res));
    }
    if (!conn_->Ok()) return std::unexpected(resultError(nullptr, pc));
    // Each statement's results end with a null.
    while (PGresult* extra = PQgetResult(pc)) PQclear(extra);
  }
  PGresult* sync = PQgetResult(pc);
  const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!synced) return std::unexpected(resultError(nullptr, pc));
  return out;
}

}  // namespace pylon::pg

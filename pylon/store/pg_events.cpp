#include "pylon/store/pg_events.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "base/fair_pool.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "nostr/groups.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "nostr/kinds.hpp"
#include "nostr/tags.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/store/pg/migrations.hpp"
#include "pylon/store/pg/search.hpp"
#include "pylon/store/pg_query.hpp"
#include "pylon/store/tags_json.hpp"

namespace pylon {
namespace {

// An event and its tag rows in one statement: the tag rows go in only
// when the event did, and the answer is the number of events stored.
constexpr const char* kSaveSQL =
    "WITH e AS (INSERT INTO events (tenant, id, created_at, kind, pubkey, content, tags, sig, "
    "d_tag, search) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::tsvector) "
    "ON CONFLICT (tenant, id) DO NOTHING RETURNING id), "
    "t AS (INSERT INTO event_tags (tenant, event_id, key, value, created_at) "
    "SELECT $1, e.id, u.k, u.v, $3 FROM e, unnest($11::text[], $12::text[]) AS u(k, v)) "
    "SELECT count(*) FROM e";
constexpr const char* kDeleteSQL =
    "WITH t AS (DELETE FROM event_tags WHERE tenant = $1 AND event_id = $2) "
    "DELETE FROM events WHERE tenant = $1 AND id = $2";
constexpr const char* kLockSQL = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
// The stored versions of an event: same kind and author, and for
// addressable kinds the same first "d" value (d_tag).
constexpr const char* kVersionsSQL =
    "SELECT id, created_at FROM events WHERE tenant = $1 AND kind = $2 AND pubkey = $3";
constexpr const char* kVersionsDSQL =
    "SELECT id, created_at FROM events WHERE tenant = $1 AND kind = $2 AND pubkey = $3 "
    "AND d_tag = $4";

base::Error saveError(const nostr::Event& event, const base::Error& cause) {
  return base::Wrap(fmt::format("failed to save event '{}': ", nostr::String(event.id)), cause);
}

// `values` as a text[] literal: every element quoted, with quotes and
// backslashes escaped.
std::string arrayLiteral(const std::vector<std::string_view>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

template <size_t N>
bool readBytes(const pg::Result& r, int row, int column, std::array<uint8_t, N>& out) {
  std::string_view raw = r.Text(row, column);  // binary format: the bytes
  if (raw.size() != N) return false;
  std::copy(raw.begin(), raw.end(), out.begin());
  return true;
}

bool decodeRow(const pg::Result& r, int row, nostr::Event& ev) {
  if (!readBytes(r, row, 0, ev.id.bytes)) return false;
  ev.createdAt = r.Int(row, 1);
  ev.kind = static_cast<nostr::Kind>(r.Int(row, 2));
  if (!readBytes(r, row, 3, ev.pubkey.bytes)) return false;
  ev.content.assign(r.Text(row, 4));
  if (!DecodeTags(r.Text(row, 5), ev.tags)) return false;
  return readBytes(r, row, 6, ev.sig);
}

// The key of an event's address, for its advisory lock.
std::string addressKey(int64_t tenant, const nostr::Event& event, std::string_view d) {
  std::string key = fmt::format("{}:{}:{}:", tenant, event.kind, nostr::Hex(event.pubkey));
  key += d;
  return key;
}

bool lost(const base::Error& err, const pg::Connection& conn) {
  return err.Is(pg::ConnectionLost()) || !conn.Ok();
}

// Runs `op` on a pooled connection, and once more on a new one when that
// connection turns out lost: after a restart of the server every idle
// connection is gone, so those are dropped first. Every operation here may
// run twice: what did commit the first time is found done.
base::Status onConnection(pg::Pool& pool, const std::function<base::Status(pg::Connection&)>& op) {
  for (int attempt = 0;; ++attempt) {
    {
      auto conn = pool.Take();
      if (!conn) return base::Fail(conn.error());
      base::Status st = op(**conn);
      if (st || attempt > 0 || !lost(st.error(), **conn)) return st;
    }
    pool.DropIdle();
  }
}

// Rows an answer holds at a time: a client's answer (at most the query
// cap) in one statement, anything larger through a cursor.
constexpr int kReadChunk = 1000;

}  // namespace

PgEventStore::PgEventStore(std::shared_ptr<const Config> config, std::string tenant,
                           int64_t tenantId, std::string_view where, Broadcaster broadcast,
                           StoreOptions options, std::shared_ptr<pg::Pool> pool,
                           std::shared_ptr<PgWriter> writer)
    : EventStore(std::move(config), std::move(tenant), where, std::move(broadcast),
                 std::move(options)),
      tenantId_(tenantId),
      pool_(std::move(pool)),
      writer_(std::move(writer)) {}

// ---- Reading

base::Status PgEventStore::scan(const PgQuery& q, int64_t limit, const RowFn& onRow) const {
  // A read waits for the server's round trips: meanwhile the tenant's other
  // connections go on with their own messages.
  base::FairPool::BlockingScope blocking(base::FairPool::BlockingScope::kLeavesLane);
  auto read = onConnection(*pool_, [&](pg::Connection& conn) -> base::Status {
    // A failure once rows were visited ends the visit with them.
    auto failed = [&](const base::Error& err, bool first) -> base::Status {
      if (first) return base::Fail(err);
      LogReadFailure(Tenant(), err);
      return {};
    };
    if (limit > 0 && limit <= kReadChunk) {
      auto rows = conn.Exec(q.sql, q.params, pg::Format::kBinary);
      if (!rows) return failed(rows.error(), true);
      for (int i = 0; i < rows->Rows(); ++i)
        if (!onRow(*rows, i)) break;
      return {};
    }
    // A larger answer comes a chunk at a time through a cursor, so that no
    // more than a chunk of rows is held; the transaction's end closes it.
    auto tx = pg::Transaction::Begin(conn);
    if (!tx) return failed(tx.error(), true);
    if (auto declared = conn.Exec("DECLARE answer NO SCROLL CURSOR FOR " + q.sql, q.params);
        !declared)
      return failed(declared.error(), true);
    const std::string fetch = "FETCH " + std::to_string(kReadChunk) + " FROM answer";
    for (bool first = true;; first = false) {
      auto rows = conn.Exec(fetch, {}, pg::Format::kBinary);
      if (!rows) return failed(rows.error(), first);
      for (int i = 0; i < rows->Rows(); ++i)
        if (!onRow(*rows, i)) return {};
      if (rows->Rows() < kReadChunk) return {};
    }
  });
  if (read) return {};
  LogReadFailure(Tenant(), read.error());
  const base::Error& err = read.error();
  // Away: no connection, or it was lost, or the statement ran out of time.
  if (err.Is(pg::ConnectionLost()) || err.Is(pg::QueryCanceled()) || err.Is(pg::PoolExhausted()))
    return read;
  return {};
}

base::Status PgEventStore::ReadEvents(const nostr::Filter& filter, int64_t maxLimit,
                                      const hearth::EventVisitor& visit,
                                      bool lastStoredFirst) const {
  if (filter.limitZero) return {};
  int64_t limit = filter.limit;
  if (maxLimit > 0 && limit > maxLimit) limit = maxLimit;
  auto q = BuildPgQuery(tenantId_, filter, limit, {.lastStoredFirst = lastStoredFirst});
  if (!q) return {};
  nostr::Event ev;  // reused: decoding keeps the string capacities
  return scan(*q, limit, [&](const pg::Result& rows, int i) {
    if (!decodeRow(rows, i, ev)) return true;
    return visit(ev);
  });
}

base::Status PgEventStore::ReadIDs(const nostr::Filter& filter, int64_t maxLimit,
                                   const std::function<bool(const IDRow&)>& visit) const {
  if (filter.limitZero) return {};
  int64_t limit = filter.limit;
  // A set to reconcile is held whole in memory: the bound holds without a
  // limit in the filter too.
  if (maxLimit > 0 && (limit <= 0 || limit > maxLimit)) limit = maxLimit;
  auto q = BuildPgQuery(tenantId_, filter, limit,
                        {.idsOnly = true,
                         .reservedKind = options().reservedKind,
                         .reservedPrefix = options().reservedPrefix});
  if (!q) return {};
  IDRow row;
  nostr::Event tagged;  // the kind and tags of a row that needs them
  return scan(*q, limit, [&](const pg::Result& rows, int i) {
    if (!readBytes(rows, i, 0, row.id.bytes)) return true;
    row.createdAt = rows.Int(i, 1);
    row.kind = static_cast<nostr::Kind>(rows.Int(i, 2));
    row.groupID.clear();
    row.reserved = false;
    if (!rows.IsNull(i, 3) && DecodeTags(rows.Text(i, 3), tagged.tags)) {
      tagged.kind = row.kind;
      row.groupID.assign(nostr::groups::GetGroupIDFromEvent(tagged));
      row.reserved = isReserved(tagged);
    }
    return visit(row);
  });
}

base::Result<uint32_t> PgEventStore::CountEvents(const nostr::Filter& filter) const {
  auto q = BuildPgQuery(tenantId_, filter, filter.limit, {.count = true});
  if (!q) return 0u;
  int64_t n = 0;
  auto counted = onConnection(*pool_, [&](pg::Connection& conn) -> base::Status {
    auto rows = conn.Exec(q->sql, q->params, pg::Format::kBinary);
    if (!rows) return base::Fail(rows.error());
    n = rows->Rows() == 1 ? rows->Int(0, 0) : 0;
    return {};
  });
  if (!counted) return base::Fail(base::Wrap("failed to count events: ", counted.error()));
  if (n < 0) n = 0;
  if (n > UINT32_MAX) n = UINT32_MAX;
  return static_cast<uint32_t>(n);
}

// ---- Writing

PgWriter::Save PgEventStore::saveOf(const nostr::Event& event) const {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> values;
  for (const nostr::Tag& tag : event.tags) {
    if (!IsIndexedTag(tag) || tag[1].size() > pg::kMaxTagRowValueBytes) continue;
    keys.push_back(tag[0]);
    values.push_back(tag[1]);
  }
  PgWriter::Save save{.sql = kSaveSQL};
  save.params.Int(tenantId_)
      .Bytes(event.id.bytes)
      .Int(event.createdAt)
      .Int(event.kind)
      .Bytes(event.pubkey.bytes)
      .Text(event.content)
      .Text(EncodeTags(event.tags))
      .Bytes(event.sig);
  if (nostr::IsAddressable(event.kind))
    save.params.Text(nostr::GetD(event.tags));
  else
    save.params.Null();
  save.params.Text(pg::SearchVector(event.content))
      .Text(arrayLiteral(keys))
      .Text(arrayLiteral(values));
  return save;
}

base::Status PgEventStore::saveOutcome(const nostr::Event& event, base::Result<int64_t> stored) {
  // Also after a failure: a commit reported as failed may have happened.
  if (isWatched(event.kind)) changed();
  if (!stored) return base::Fail(saveError(event, stored.error()));
  if (*stored == 0) return base::Fail(ErrDupEvent());
  return {};
}

base::Status PgEventStore::SaveEvent(const nostr::Event& event) {
  struct Waiting {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<base::Status> result GUARDED_BY(mu);
  };
  auto waiting = std::make_shared<Waiting>();
  SaveEventAsync(event, [waiting](base::Status st) {
    base::MutexLock lock(waiting->mu);
    waiting->result = std::move(st);
    waiting->cv.NotifyAll();
  });
  // As a wait for a SQLite commit: it must not keep other work off the pool.
  base::FairPool::BlockingScope blocking(base::FairPool::BlockingScope::kLeavesLane);
  base::MutexLock lock(waiting->mu);
  waiting->cv.Wait(waiting->mu,
                   [&]() REQUIRES(waiting->mu) { return waiting->result.has_value(); });
  return std::move(*waiting->result);
}

// No read first for a duplicate: the insert finds it, and a read would cost
// each save a round trip of its own before it joins a batch.
void PgEventStore::SaveEventAsync(const nostr::Event& event, DoneFn done) {
  PgWriter::Save save = saveOf(event);
  save.done = [this, event, done = std::move(done)](base::Result<int64_t> stored) {
    done(saveOutcome(event, std::move(stored)));
  };
  writer_->Post(std::move(save));
}

base::Status PgEventStore::replaceOn(pg::Connection& conn, const nostr::Event& event) {
  const bool addressable = nostr::IsAddressable(event.kind);
  const std::string d(addressable ? nostr::GetD(event.tags) : std::string_view());
  if (auto st = conn.ExecPrepared(kLockSQL, pg::Params().Text(addressKey(tenantId_, event, d)));
      !st)
    return base::Fail(st.error());
  pg::Params versionParams;
  versionParams.Int(tenantId_).Int(event.kind).Bytes(event.pubkey.bytes);
  if (addressable) versionParams.Text(d);
  auto rows = conn.ExecPrepared(addressable ? kVersionsDSQL : kVersionsSQL, versionParams,
                                pg::Format::kBinary);
  if (!rows) return base::Fail(rows.error());
  bool save = true;
  std::vector<nostr::ID> replaced;
  for (int i = 0; i < rows->Rows(); ++i) {
    nostr::ID id;
    if (!readBytes(*rows, i, 0, id.bytes)) continue;
    if (rows->Int(i, 1) > event.createdAt) {
      save = false;
    } else if (id != event.id) {
      replaced.push_back(id);
    }
  }
  if (save) {
    PgWriter::Save s = saveOf(event);
    if (auto st = conn.ExecPrepared(s.sql, s.params, pg::Format::kBinary); !st)
      return base::Fail(st.error());
  }
  for (const nostr::ID& id : replaced) {
    if (auto st = conn.ExecPrepared(kDeleteSQL, pg::Params().Int(tenantId_).Bytes(id.bytes)); !st)
      return base::Fail(st.error());
  }
  return {};
}

base::Status PgEventStore::ReplaceEvent(const nostr::Event& event) {
  auto fail = [](const base::Error& err) {
    return base::Fail(base::Wrap("failed to save: ", err));
  };
  base::FairPool::BlockingScope blocking(base::FairPool::BlockingScope::kLeavesLane);
  base::Status st = onConnection(*pool_, [&](pg::Connection& conn) -> base::Status {
    auto tx = pg::Transaction::Begin(conn);
    if (!tx) return base::Fail(tx.error());
    if (auto replaced = replaceOn(conn, event); !replaced) return replaced;
    return tx->Commit();
  });
  if (isWatched(event.kind)) changed();
  if (!st) return fail(st.error());
  return {};
}

base::Status PgEventStore::DeleteEvent(const nostr::ID& id) {
  base::FairPool::BlockingScope blocking(base::FairPool::BlockingScope::kLeavesLane);
  base::Status st = onConnection(*pool_, [&](pg::Connection& conn) -> base::Status {
    auto done = conn.ExecPrepared(kDeleteSQL, pg::Params().Int(tenantId_).Bytes(id.bytes));
    if (!done) return base::Fail(done.error());
    return {};
  });
  // The kind of what went is not known here; deletions are rare.
  changed();
  return st;
}

}  // namespace pylon

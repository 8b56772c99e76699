#include "pylon/store/events.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fair_pool.hpp"
#include "base/log.hpp"
#include "base/log_limiter.hpp"
#include "base/mutex.hpp"
#include "nostr/groups.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "nostr/kinds.hpp"
#include "nostr/tags.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/store/query.hpp"
#include "pylon/store/tags_json.hpp"

namespace pylon {
namespace {

void logReadFailure(const Schema& schema, const base::Error& err) {
  LogReadFailure(schema.Prefix("events"), err);
}

// The seven columns of a row, in query order, into `ev`. False when any of
// them does not decode; `ev` is then partly overwritten.
bool decodeRow(const Statement& st, nostr::Event& ev) {
  auto id = nostr::IDFromHex(st.ColumnText(0));
  if (!id) return false;
  ev.id = *id;
  ev.createdAt = st.ColumnInt(1);
  ev.kind = static_cast<nostr::Kind>(st.ColumnInt(2));
  // Stored keys were checked on the curve when their event came in; the
  // read path only decodes them.
  std::string_view pk = st.ColumnText(3);
  if (pk.size() != 2 * ev.pubkey.bytes.size() ||
      nostr::HexDecodeInto(pk, ev.pubkey.bytes) != ev.pubkey.bytes.size())
    return false;
  ev.content.assign(st.ColumnText(4));
  if (!DecodeTags(st.ColumnText(5), ev.tags)) return false;
  std::string_view sig = st.ColumnText(6);
  return sig.size() == 2 * ev.sig.size() && nostr::HexDecodeInto(sig, ev.sig) == ev.sig.size();
}

void bindAll(Statement& st, const SqlQuery& q) {
  int i = 1;
  for (const auto& p : q.params) {
    if (const auto* n = std::get_if<int64_t>(&p))
      st.BindInt(i++, *n);
    else
      st.BindText(i++, std::get<std::string>(p));
  }
}

// Runs the statement for `filter` (wrapped in a COUNT when `count`), calling
// onRow for each row until it returns false. A search text that the
// full-text engine refuses (a lone quote, a bare "-") fails on the first
// step, before any row was handed out; it is then searched again as its
// plain words, each a quoted phrase. Returns the database error, if any.
template <class OnRow>
base::Status scan(Connection& conn, const Schema& schema, const nostr::Filter& filter,
                  int64_t limit, QueryOptions options, bool count, OnRow&& onRow) {
  options.quoteSearchWords = false;
  for (;;) {
    auto q = BuildQuery(schema, filter, limit, options);
    if (!q) return {};
    std::string sql =
        count ? "SELECT COUNT(*) FROM (" + q->sql + ") AS subquery" : std::move(q->sql);
    auto st = conn.Prepare(sql);
    if (!st) return base::Fail(st.error());
    bindAll(*st, *q);
    bool first = true;
    bool retry = false;
    for (;;) {
      auto row = st->Step();
      if (!row) {
        if (first && options.fullText && !filter.search.empty() && !options.quoteSearchWords) {
          retry = true;
          break;
        }
        return base::Fail(row.error());
      }
      if (!*row) return {};
      first = false;
      if (!onRow(*st)) return {};
    }
    if (!retry) return {};
    options.quoteSearchWords = true;
  }
}

base::Error saveError(const nostr::Event& event, const base::Error& cause) {
  return base::Wrap(fmt::format("failed to save event '{}': ", nostr::String(event.id)), cause);
}

}  // namespace

SqliteEventStore::SqliteEventStore(std::shared_ptr<const Config> config, Schema schema,
                                   Broadcaster broadcast, std::shared_ptr<Database> db,
                                   StoreOptions options)
    : EventStore(std::move(config), schema.Name, db->Path(), std::move(broadcast),
                 std::move(options)),
      schema_(std::move(schema)),
      db_(std::move(db)) {
  insertEventSQL_ = "INSERT INTO " + schema_.Quoted("events") +
                    " (id,created_at,kind,pubkey,content,tags,sig) VALUES (?,?,?,?,?,?,?) ON "
                    "CONFLICT(id) DO NOTHING";
  insertTagSQL_ = "INSERT INTO " + schema_.Quoted("event_tags") +
                  " (event_id,key,value,created_at,event_rowid) VALUES (?,?,?,?,?)";
  insertFullTextSQL_ =
      "INSERT INTO " + schema_.Quoted("events_fts") + " (rowid, content) VALUES (?, ?)";
  deleteSQL_ = "DELETE FROM " + schema_.Quoted("events") + " WHERE id = ?";
  deleteTagSQL_ = "DELETE FROM " + schema_.Quoted("event_tags") +
                  " WHERE key = ? AND value = ? AND created_at = ? AND event_rowid = ?";
  selectTagsSQL_ =
      "SELECT tags, created_at, rowid FROM " + schema_.Quoted("events") + " WHERE id = ?";
  selectIdSQL_ = "SELECT id FROM " + schema_.Quoted("events") + " WHERE id = ?";
  selectTagsByRowSQL_ = "SELECT tags FROM " + schema_.Quoted("events") + " WHERE rowid = ?";

  // The stored versions of an event: same kind and author, and for
  // addressable kinds the same "d" value. The tag rows narrow the
  // candidates of a "d" value; for "" (a d row "" or no d row at all)
  // every version of the kind and author is read; the first "d" tag of
  // each candidate decides, in replaceOn.
  const std::string events = schema_.Quoted("events");
  const std::string tagTable = schema_.Quoted("event_tags");
  versionsSQL_ = "SELECT id, created_at, tags FROM " + events + " WHERE kind = ? AND pubkey = ?";
  versionsDSQL_ = versionsSQL_ + " AND rowid IN (SELECT event_rowid FROM " + tagTable +
                  " WHERE key = ? AND value = ?)";
}

// ---- Set-up

// Whether every object of the tenant's schema is in the file already, and
// none of the retired ones: then Init writes nothing, so a restart of many
// tenants costs no commits.
bool SqliteEventStore::schemaPresent(bool fullText) const {
  const std::vector<std::string> names = schema_.ObjectNames(fullText);
  const std::vector<std::string> retired = schema_.RetiredObjectNames(fullText);
  auto conn = db_->Acquire();
  if (!conn) return false;
  auto placeholders = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out;
  };
  const std::string sql = "SELECT count(*) FILTER (WHERE name IN (" + placeholders(names.size()) +
                          ")), count(*) FILTER (WHERE name IN (" + placeholders(retired.size()) +
                          ")) FROM sqlite_master";
  auto st = (*conn)->Prepare(sql);
  if (!st) return false;
  int i = 1;
  for (const auto& name : names) st->BindText(i++, name);
  for (const auto& name : retired) st->BindText(i++, name);
  auto row = st->Step();
  return row && *row && st->ColumnInt(0) == static_cast<int64_t>(names.size()) &&
         st->ColumnInt(1) == 0;
}

base::Status SqliteEventStore::Init() {
  if (schemaPresent(fullTextAllowed_)) {
    ftsAvailable_.store(fullTextAllowed_, std::memory_order_relaxed);
    return {};
  }
  // One commit for both: a full-text table that cannot be made (no FTS5)
  // is undone on its own, and the tenant searches without it.
  bool fts = false;
  auto st = db_->Write([&](Connection& conn) -> base::Status {
    auto lacking = tagColumnsMissing(conn);
    if (!lacking) return base::Fail(lacking.error());
    if (*lacking)
      if (auto added = conn.Exec(schema_.TagRowStatements()); !added) return added;
    if (auto made = conn.Exec(schema_.TableStatements()); !made) return made;
    if (!fullTextAllowed_) return {};
    if (auto begun = conn.Exec("SAVEPOINT full_text"); !begun) return begun;
    fts = initFullText(conn).has_value();
    return conn.Exec(fts ? "RELEASE full_text" : "ROLLBACK TO full_text; RELEASE full_text");
  });
  if (!st) return base::Fail(base::Wrap("failed to create schema: ", st.error()));
  ftsAvailable_.store(fts, std::memory_order_relaxed);
  return {};
}

base::Result<bool> SqliteEventStore::tagColumnsMissing(Connection& conn) const {
  auto st = conn.Prepare(
      "SELECT count(*), count(*) FILTER (WHERE name = 'event_rowid') FROM pragma_table_info(?)");
  if (!st) return base::Fail(st.error());
  const std::string table = schema_.Prefix("event_tags");
  st->BindText(1, table);
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  return *row && st->ColumnInt(0) > 0 && st->ColumnInt(1) == 0;
}

base::Status SqliteEventStore::initFullText(Connection& conn) {
  bool existed = false;
  {
    auto st = conn.Prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
    if (!st) return base::Fail(st.error());
    std::string name = schema_.Prefix("events_fts");
    st->BindText(1, name);
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    existed = *row;
  }
  if (auto st = conn.Exec(schema_.FullTextStatements()); !st) return st;
  if (!existed) {
    // An external-content index knows nothing of the rows stored before
    // it; index them now, or deleting one of them later would remove
    // entries that were never added.
    const std::string fts = schema_.Quoted("events_fts");
    if (auto st = conn.Exec("INSERT INTO " + fts + "(" + fts + ") VALUES ('rebuild')"); !st)
      return st;
  }
  return {};
}

// ---- Reading

base::Status SqliteEventStore::ReadEvents(const nostr::Filter& filter, int64_t maxLimit,
                                          const hearth::EventVisitor& visit,
                                          bool lastStoredFirst) const {
  if (filter.limitZero) return {};
  int64_t limit = filter.limit;
  if (maxLimit > 0 && limit > maxLimit) limit = maxLimit;
  auto conn = db_->Acquire();
  if (!conn) {
    logReadFailure(schema_, conn.error());
    return base::Fail(conn.error());
  }
  nostr::Event ev;  // reused: decoding keeps the string capacities
  auto scanned = scan(**conn, schema_, filter, limit,
                      {.fullText = FTSAvailable(), .lastStoredFirst = lastStoredFirst}, false,
                      [&](const Statement& st) {
                        if (!decodeRow(st, ev)) return true;
                        return visit(ev);
                      });
  if (!scanned) logReadFailure(schema_, scanned.error());
  return {};
}

base::Status SqliteEventStore::ReadIDs(const nostr::Filter& filter, int64_t maxLimit,
                                       const std::function<bool(const IDRow&)>& visit) const {
  if (filter.limitZero) return {};
  int64_t limit = filter.limit;
  // A set to reconcile is held whole in memory: the bound holds without a
  // limit in the filter too.
  if (maxLimit > 0 && (limit <= 0 || limit > maxLimit)) limit = maxLimit;
  auto conn = db_->Acquire();
  if (!conn) {
    logReadFailure(schema_, conn.error());
    return base::Fail(conn.error());
  }
  const QueryOptions options{.fullText = FTSAvailable(),
                             .idsOnly = true,
                             .reservedKind = EventStore::options().reservedKind,
                             .reservedPrefix = EventStore::options().reservedPrefix};
  const bool fromIndex =
      !filter.ids && !filter.authors && filter.tags.empty() && filter.search.empty();
  auto scanned = fromIndex ? queryIDsFromIndex(**conn, filter, limit, options, visit)
                           : queryIDsFromRows(**conn, filter, limit, options, visit);
  if (!scanned) logReadFailure(schema_, scanned.error());
  return {};
}

// The filter needs the events themselves: the tags come with each row
// that may need them.
base::Status SqliteEventStore::queryIDsFromRows(
    Connection& conn, const nostr::Filter& filter, int64_t limit, const QueryOptions& options,
    const std::function<bool(const IDRow&)>& visit) const {
  IDRow row;
  nostr::Event scratch;
  return scan(conn, schema_, filter, limit, options, false, [&](const Statement& st) {
    auto id = nostr::IDFromHex(st.ColumnText(0));
    if (!id) return true;  // as QueryEvents skips a row that does not decode
    row.id = *id;
    row.createdAt = st.ColumnInt(1);
    row.kind = static_cast<nostr::Kind>(st.ColumnInt(2));
    // Tags only for the rows that may need them (query.hpp).
    readTags(st.ColumnText(3), scratch, row);
    return visit(row);
  });
}

// A filter of kinds, times and a limit: the index of kind, created_at and
// id answers it without reading the events, which at a million of them
// is most of the time. The tags are read only for the rows that may need
// them: those with an "h" tag first, through their partial index, then by
// rowid those whose kind needs them.
base::Status SqliteEventStore::queryIDsFromIndex(
    Connection& conn, const nostr::Filter& filter, int64_t limit, const QueryOptions& options,
    const std::function<bool(const IDRow&)>& visit) const {
  // One snapshot for both reads: an event stored between them would be
  // missing from the tagged ones.
  if (auto begun = conn.Exec("BEGIN"); !begun) return begun;
  struct EndRead {
    Connection& conn;
    // Only reads to end: a failure loses nothing, and the pool rolls back
    // a transaction left open.
    ~EndRead() { (void)conn.Exec("COMMIT"); }
  } endRead{conn};

  struct Tagged {
    int64_t rowid;
    std::string groupID;
    bool reserved;
  };
  std::vector<Tagged> tagged;
  IDRow row;
  nostr::Event scratch;
  QueryOptions hTagged = options;
  hTagged.hTaggedOnly = true;
  auto st = scan(conn, schema_, filter, 0, hTagged, false, [&](const Statement& st) {
    row.kind = static_cast<nostr::Kind>(st.ColumnInt(1));
    readTags(st.ColumnText(2), scratch, row);
    tagged.push_back({st.ColumnInt(0), row.groupID, row.reserved});
    return true;
  });
  if (!st) return st;
  std::sort(tagged.begin(), tagged.end(),
            [](const Tagged& a, const Tagged& b) { return a.rowid < b.rowid; });

  QueryOptions apart = options;
  apart.tagsApart = true;
  return scan(conn, schema_, filter, limit, apart, false, [&](const Statement& st) {
    auto id = nostr::IDFromHex(st.ColumnText(0));
    if (!id) return true;
    row.id = *id;
    row.createdAt = st.ColumnInt(1);
    row.kind = static_cast<nostr::Kind>(st.ColumnInt(2));
    const int64_t rowid = st.ColumnInt(3);
    auto it = std::lower_bound(tagged.begin(), tagged.end(), rowid,
                               [](const Tagged& t, int64_t r) { return t.rowid < r; });
    if (it != tagged.end() && it->rowid == rowid) {
      row.groupID.assign(it->groupID);
      row.reserved = it->reserved;
    } else if (KindNeedsTags(row.kind, options)) {
      auto byRow = conn.Prepare(selectTagsByRowSQL_);
      // A row whose tags cannot be read is left out, not shown without its rule.
      if (!byRow) return true;
      byRow->BindInt(1, rowid);
      auto found = byRow->Step();
      if (!found || !*found) return true;
      readTags(byRow->ColumnText(0), scratch, row);
    } else {
      row.groupID.clear();
      row.reserved = false;
    }
    return visit(row);
  });
}

void SqliteEventStore::readTags(std::string_view tags, nostr::Event& scratch, IDRow& row) const {
  row.groupID.clear();
  row.reserved = false;
  if (tags.empty() || !DecodeTags(tags, scratch.tags)) return;
  scratch.kind = row.kind;
  row.groupID.assign(nostr::groups::GetGroupIDFromEvent(scratch));
  row.reserved = isReserved(scratch);
}

base::Result<uint32_t> SqliteEventStore::CountEvents(const nostr::Filter& filter) const {
  auto conn = db_->Acquire();
  if (!conn) return base::Fail(base::Wrap("failed to count events: ", conn.error()));
  int64_t n = 0;
  auto st = scan(**conn, schema_, filter, filter.limit, {.fullText = FTSAvailable()}, true,
                 [&](const Statement& st) {
                   n = st.ColumnInt(0);
                   return false;
                 });
  if (!st) return base::Fail(base::Wrap("failed to count events: ", st.error()));
  if (n < 0) n = 0;
  if (n > UINT32_MAX) n = UINT32_MAX;
  return static_cast<uint32_t>(n);
}

// ---- Writing

base::Status SqliteEventStore::saveOn(Connection& conn, const nostr::Event& event) {
  const std::string id = nostr::Hex(event.id);
  {
    const std::string pubkey = nostr::Hex(event.pubkey);
    const std::string tags = EncodeTags(event.tags);
    const std::string sig = nostr::HexEncodeToString(event.sig);
    auto st = conn.Prepare(insertEventSQL_);
    if (!st) return base::Fail(saveError(event, st.error()));
    st->BindText(1, id);
    st->BindInt(2, event.createdAt);
    st->BindInt(3, event.kind);
    st->BindText(4, pubkey);
    st->BindText(5, event.content);
    st->BindText(6, tags);
    st->BindText(7, sig);
    if (auto done = st->Run(); !done) return base::Fail(saveError(event, done.error()));
    if (conn.Changes() == 0) return base::Fail(ErrDupEvent());
  }
  const int64_t rowid = conn.LastInsertRowID();
  // A tag row that fails to go in does not fail the save: the event is
  // stored, only tag queries miss it, which the log tells.
  size_t unindexed = 0;
  std::optional<base::Error> indexError;
  for (const nostr::Tag& tag : event.tags) {
    if (!IsIndexedTag(tag)) continue;
    auto st = conn.Prepare(insertTagSQL_);
    base::Status done = st ? base::Status() : base::Fail(st.error());
    if (st) {
      st->BindText(1, id);
      st->BindText(2, tag[0]);
      st->BindText(3, tag[1]);
      st->BindInt(4, event.createdAt);
      st->BindInt(5, rowid);
      done = st->Run();
    }
    if (!done && unindexed++ == 0) indexError = done.error();
  }
  if (unindexed > 0)
    LOG("Failed to index {} tags of event {} in {}: {}", unindexed, id, schema_.Prefix("events"),
        indexError->Text());
  // Its full-text entry. Unlike the tag rows it may not be missing: the
  // delete trigger takes it out again with the row.
  if (FTSAvailable()) {
    auto st = conn.Prepare(insertFullTextSQL_);
    if (!st) return base::Fail(saveError(event, st.error()));
    st->BindInt(1, rowid);
    st->BindText(2, event.content);
    if (auto done = st->Run(); !done) return base::Fail(saveError(event, done.error()));
  }
  return {};
}

// Most duplicates are caught by this read without queueing for the
// writer; the insert itself settles the race between concurrent saves.
base::Status SqliteEventStore::checkNotStored(const nostr::Event& event) const {
  auto conn = db_->Acquire();
  if (!conn) return base::Fail(saveError(event, conn.error()));
  auto st = (*conn)->Prepare(selectIdSQL_);
  if (!st) return base::Fail(saveError(event, st.error()));
  const std::string id = nostr::Hex(event.id);
  st->BindText(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(saveError(event, row.error()));
  if (*row) return base::Fail(ErrDupEvent());
  return {};
}

// What the commit of one save means for its caller.
base::Status SqliteEventStore::saveOutcome(const nostr::Event& event, const base::Status& saved,
                                           base::Status written) {
  // Also after a failure: a commit reported as failed may have happened.
  if (isWatched(event.kind)) changed();
  if (written) return {};
  if (!saved && written.error().Is(saved.error())) return written;  // the save's own error
  return base::Fail(saveError(event, written.error()));
}

base::Status SqliteEventStore::SaveEvent(const nostr::Event& event) {
  if (auto st = checkNotStored(event); !st) return st;
  base::Status saved;
  // Without a savepoint (Database::Undo): saveOn fails before its first
  // change, but for a failing full-text entry, which fails the batch.
  auto written =
      db_->Write([&](Connection& c) { return saved = saveOn(c, event); }, Database::Undo::kNone);
  return saveOutcome(event, saved, std::move(written));
}

void SqliteEventStore::SaveEventAsync(const nostr::Event& event, DoneFn done) {
  if (auto st = checkNotStored(event); !st) return done(std::move(st));
  auto ev = std::make_shared<const nostr::Event>(event);
  auto saved = std::make_shared<base::Status>();
  db_->WriteAsync([this, ev, saved](Connection& c) { return *saved = saveOn(c, *ev); },
                  [this, ev, saved, done = std::move(done)](base::Status written) {
                    done(saveOutcome(*ev, *saved, std::move(written)));
                  },
                  Database::Undo::kNone);
}

base::Status SqliteEventStore::replaceOn(Connection& conn, const nostr::Event& event) {
  const bool addressable = nostr::IsAddressable(event.kind);
  const std::string d(addressable ? nostr::GetD(event.tags) : std::string_view());
  const std::string& sql = !addressable || d.empty() ? versionsSQL_ : versionsDSQL_;

  const std::string pubkey = nostr::Hex(event.pubkey);
  const std::string ownID = nostr::Hex(event.id);
  bool save = true;
  std::vector<std::string> replaced;
  {
    auto st = conn.Prepare(sql);
    if (!st) return base::Fail(base::Wrap("failed to save: ", st.error()));
    st->BindInt(1, event.kind);
    st->BindText(2, pubkey);
    if (addressable && !d.empty()) {
      st->BindText(3, "d");
      st->BindText(4, d);
    }
    nostr::Tags tags;
    for (;;) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap("failed to save: ", row.error()));
      if (!*row) break;
      if (addressable) {
        if (!DecodeTags(st->ColumnText(2), tags)) continue;
        if (nostr::GetD(tags) != d) continue;
      }
      if (st->ColumnInt(1) > event.createdAt) {
        save = false;
      } else if (st->ColumnText(0) != ownID) {
        replaced.emplace_back(st->ColumnText(0));
      }
    }
  }

  if (save) {
    auto st = saveOn(conn, event);
    if (!st && !st.error().Is(ErrDupEvent()))
      return base::Fail(base::Wrap("failed to save: ", st.error()));
  }
  // The newer version is stored all the same; an older one left beside it
  // goes at the next replacement.
  for (const std::string& id : replaced) {
    base::Status done = deleteOn(conn, id);
    if (!done)
      LOG("Failed to delete event {}, replaced by {} in {}: {}", id, ownID,
          schema_.Prefix("events"), done.error().Text());
  }
  return {};
}

base::Status SqliteEventStore::ReplaceEvent(const nostr::Event& event) {
  base::Status replaced;
  auto written = db_->Write([&](Connection& c) { return replaced = replaceOn(c, event); });
  if (isWatched(event.kind)) changed();
  if (written) return {};
  if (!replaced && written.error().Is(replaced.error()))
    return written;  // the replacement's own error
  return base::Fail(base::Wrap("failed to save: ", written.error()));
}

base::Status SqliteEventStore::deleteOn(Connection& conn, const std::string& id) {
  // The tag rows first, each found by the tag index (key, value,
  // created_at, event rowid): the tags, the time and the rowid are read
  // from the event itself.
  nostr::Tags tags;
  int64_t createdAt = 0;
  int64_t rowid = 0;
  {
    auto st = conn.Prepare(selectTagsSQL_);
    if (!st) return base::Fail(st.error());
    st->BindText(1, id);
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};  // not stored
    if (auto decoded = DecodeTags(st->ColumnText(0), tags); !decoded) return decoded;
    createdAt = st->ColumnInt(1);
    rowid = st->ColumnInt(2);
  }
  for (const nostr::Tag& tag : tags) {
    if (!IsIndexedTag(tag)) continue;
    auto st = conn.Prepare(deleteTagSQL_);
    if (!st) return base::Fail(st.error());
    st->BindText(1, tag[0]);
    st->BindText(2, tag[1]);
    st->BindInt(3, createdAt);
    st->BindInt(4, rowid);
    if (auto done = st->Run(); !done) return done;
  }
  auto st = conn.Prepare(deleteSQL_);
  if (!st) return base::Fail(st.error());
  st->BindText(1, id);
  return st->Run();
}

base::Status SqliteEventStore::DeleteEvent(const nostr::ID& id) {
  const std::string hex = nostr::Hex(id);
  auto st = db_->Write([&](Connection& conn) { return deleteOn(conn, hex); });
  // The kind of what went is not known here; deletions are rare.
  changed();
  return st;
}

base::Status SqliteEventStore::Settle() {
  if (auto st = db_->Checkpoint(); !st)
    return base::Fail(base::Wrap(
        fmt::format("Failed to checkpoint the write-ahead log of {}: ", db_->Path()), st.error()));
  return {};
}

}  // namespace pylon

#pragma once
// The event store of one tenant: its events in SQLite, in the tables named
// by its Schema, in the database file the tenant was placed in
// (shards.hpp) beside the tables of the other tenants placed there.
//
// Start here for storage; database.hpp (a file's connections, its writer
// and checkpoints), sqlite.hpp (statements, transactions), schema.hpp
// (names, slug, table statements) and query.hpp (filter to SQL) are the
// layers below.
//
// Writes are atomic: an event and its tag rows are stored in one
// transaction, and a replacement reads the stored versions and writes in one
// transaction that holds the write lock from the start, so concurrent saves
// of one event store it once and concurrent versions never both survive.
//
// Thread safety: every operation may be called from any number of threads
// once Init has returned. The store keeps no lock of its own: its file's
// one writer thread (group_writer.hpp) runs every write, in the order they
// were queued.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "hearth/errors.hpp"
#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "pylon/config/config.hpp"
#include "pylon/store/database.hpp"
#include "pylon/store/query.hpp"
#include "pylon/store/schema.hpp"

namespace pylon {

// Hands an event the relay signed itself to the live subscriptions.
using Broadcaster = std::function<void(const nostr::Event&)>;

// The duplicate error of SaveEvent, compared by identity: the engine's
// shared value.
inline const base::Error& ErrDupEvent() { return hearth::ErrDupEvent(); }

// What the store's owner asks it to watch and to mark, in the owner's
// terms: the store itself knows no kind of the tenant's.
struct StoreOptions {
  // Kinds whose stored or replaced events move Generation(); every deletion
  // moves it too.
  std::vector<nostr::Kind> watchedKinds;
  // QueryIDs marks the rows of `reservedKind` that have a "d" value under
  // `reservedPrefix` (IDRow::reserved); an empty prefix marks none.
  nostr::Kind reservedKind = 0;
  std::string reservedPrefix;
};

class EventStore {
 public:
  // `config` signs for SignAndStoreEvent; `broadcast` may be empty (then
  // nothing is broadcast); `db` is the database the tenant's tables are in.
  EventStore(std::shared_ptr<const Config> config, Schema schema, Broadcaster broadcast,
             std::shared_ptr<Database> db, StoreOptions options = {});

  // Creates the tenant's tables and indexes if missing, then the full-text
  // table and its triggers. Error: "failed to create schema: %w". A failing
  // full-text set-up is silent: FTSAvailable() turns false and search falls
  // back to LIKE. When the full-text table is new and events are already
  // stored, they are indexed too; so are the tag rows' times and rowids in
  // a tag table made without them.
  base::Status Init();

  // Visits the events matching `filter`, newest first. A filter with an
  // explicit limit of 0 visits nothing; a limit above `maxLimit` (when that
  // is above zero) is lowered to it; no limit means every match. Rows are
  // decoded one at a time; a row that does not decode is skipped and a
  // database error ends the visit silently. A visitor returning false stops
  // the query and closes its statement.
  // With `lastStoredFirst`, events of equal created_at come in reverse
  // order of storage (the one stored last first) instead of in no fixed
  // order.
  void QueryEvents(const nostr::Filter& filter, int64_t maxLimit, const hearth::EventVisitor& visit,
                   bool lastStoredFirst = false) const;

  // What the read policy needs of a row that QueryIDs visits.
  struct IDRow {
    nostr::ID id;
    nostr::Timestamp createdAt = 0;
    nostr::Kind kind = 0;
    std::string groupID;    // as GetGroupIDFromEvent reads it from the event
    bool reserved = false;  // StoreOptions::reservedKind under reservedPrefix
  };
  // QueryEvents without decoding events: the same matches, limits and
  // order, reading only the columns of IDRow.
  void QueryIDs(const nostr::Filter& filter, int64_t maxLimit,
                const std::function<bool(const IDRow&)>& visit) const;

  // The first event QueryEvents would visit (the newest match), if any.
  std::optional<nostr::Event> QueryFirst(const nostr::Filter& filter) const;

  // Stores a new event with its tag rows. ErrDupEvent() when its id is
  // already stored (also when a concurrent save of it won). Error:
  // "failed to save event 'id::<hex>': %w".
  base::Status SaveEvent(const nostr::Event& event);
  // SaveEvent without waiting for the commit: `done` gets what SaveEvent
  // would return, from the writer thread (Database::WriteAsync), or at
  // once from the caller's when the duplicate check already answers. The
  // store must outlive the call of `done`.
  void SaveEventAsync(const nostr::Event& event, Database::DoneFn done);

  // Stores a replaceable or addressable event and deletes the versions it
  // replaces (same kind and author, and for addressable kinds the same "d"
  // value, no "d" tag counting as ""). A stored version newer than the
  // event keeps the event out; equal created_at lets the newcomer win.
  // Error: "failed to save: %w".
  base::Status ReplaceEvent(const nostr::Event& event);

  // Deletes one event, its tag rows and its full-text entry. Deleting an
  // id that is not stored succeeds.
  base::Status DeleteEvent(const nostr::ID& id);
  // DeleteEvent for each id, going on past a failure. Error: "failed to
  // delete <n> of <all> events: %w", with the first failure's cause.
  base::Status DeleteEvents(std::span<const nostr::ID> ids);

  // Counts the matching events, capped by the filter's own limit. Error:
  // "failed to count events: %w".
  base::Result<uint32_t> CountEvents(const nostr::Filter& filter) const;

  // ReplaceEvent for replaceable and addressable kinds, SaveEvent for the
  // rest; a duplicate is success.
  base::Status StoreEvent(const nostr::Event& event);

  // Signs with the tenant's key (setting pubkey, id and sig), stores with
  // StoreEvent and, when `broadcast` is set, hands the event to the live
  // subscriptions. Signing and storing errors are returned unchanged.
  base::Status SignAndStoreEvent(nostr::Event& event, bool broadcast);
  // The same for many events, waiting for all of them: regular events are
  // queued for the writer together, so that they share its commits (a
  // thousand notices take a few commits, not a thousand). The first error
  // is returned once every save has finished; nothing is broadcast then.
  base::Status SignAndStoreEvents(std::span<nostr::Event> events, bool broadcast);

  // A number that changes, after the commit, whenever an event of a
  // watched kind (StoreOptions) may have been stored or replaced, and after
  // every deletion: whoever keeps what it read of such events reads them
  // again when it changed. Shared by every store of the same tables, so a
  // tenant's old and new builds see each other's changes.
  uint64_t Generation() const { return generation_->load(std::memory_order_acquire); }

  bool FTSAvailable() const { return ftsAvailable_.load(std::memory_order_relaxed); }
  const Schema& schema() const { return schema_; }
  const std::shared_ptr<Database>& db() const { return db_; }

  // Makes Init skip the full-text set-up, as on a SQLite without FTS5.
  void TEST_DisableFullText() { fullTextAllowed_ = false; }

 private:
  base::Status initFullText(Connection& conn);
  // Whether the tag table exists without its created_at and event_rowid
  // columns (made by an earlier version).
  base::Result<bool> tagColumnsMissing(Connection& conn) const;
  bool schemaPresent(bool fullText) const;
  base::Status saveOn(Connection& conn, const nostr::Event& event);
  base::Status checkNotStored(const nostr::Event& event) const;
  base::Status saveOutcome(const nostr::Event& event, const base::Status& saved,
                           base::Status written);
  base::Status replaceOn(Connection& conn, const nostr::Event& event);
  // Deletes the event of id (hex) and its tag rows; nothing when it is not
  // stored.
  base::Status deleteOn(Connection& conn, const std::string& id);
  // The reserved data of StoreOptions.
  bool isReserved(const nostr::Event& event) const;
  // QueryIDs for filters that need the events' rows, and for those an
  // index answers alone.
  base::Status queryIDsFromRows(Connection& conn, const nostr::Filter& filter, int64_t limit,
                                const QueryOptions& options,
                                const std::function<bool(const IDRow&)>& visit) const;
  base::Status queryIDsFromIndex(Connection& conn, const nostr::Filter& filter, int64_t limit,
                                 const QueryOptions& options,
                                 const std::function<bool(const IDRow&)>& visit) const;
  // The group id and the reserved mark of `row` (of its kind) from its
  // stored tags; neither when they are empty or do not decode. `scratch`
  // holds the decoded tags.
  void readTags(std::string_view tags, nostr::Event& scratch, IDRow& row) const;
  bool isWatched(nostr::Kind kind) const;
  void changed() { generation_->fetch_add(1, std::memory_order_acq_rel); }

  std::shared_ptr<const Config> config_;
  Schema schema_;
  Broadcaster broadcast_;
  std::shared_ptr<Database> db_;
  StoreOptions options_;
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  bool fullTextAllowed_ = true;
  std::atomic<bool> ftsAvailable_{false};

  // Statement texts, rendered once.
  std::string insertEventSQL_;
  std::string insertTagSQL_;
  std::string insertFullTextSQL_;
  std::string deleteSQL_;
  std::string deleteTagSQL_;
  std::string selectTagsSQL_;
  std::string selectIdSQL_;
  std::string selectTagsByRowSQL_;
  std::string versionsSQL_;   // replaceable: same kind and author
  std::string versionsDSQL_;  // addressable with a "d" value
};

// True for the tags that get a tag row: a one-character name and a value.
inline bool IsIndexedTag(const nostr::Tag& tag) { return tag.size() >= 2 && tag[0].size() == 1; }

}  // namespace pylon

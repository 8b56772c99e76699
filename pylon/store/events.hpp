#pragma once
// The event store of one tenant on SQLite: its events in the tables named
// by its Schema, in the database file the tenant was placed in
// (shards.hpp) beside the tables of the other tenants placed there. The
// contract is EventStore's (store.hpp).
//
// Start here for the SQLite backend; database.hpp (a file's connections,
// its writer and checkpoints), sqlite.hpp (statements, transactions),
// schema.hpp (names, slug, table statements) and query.hpp (filter to
// SQL) are the layers below.
//
// A replacement reads the stored versions and writes in one transaction
// that holds the write lock from the start.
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
#include <string>

#include "base/error.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "pylon/config/config.hpp"
#include "pylon/store/database.hpp"
#include "pylon/store/query.hpp"
#include "pylon/store/schema.hpp"
#include "pylon/store/store.hpp"

namespace pylon {

class SqliteEventStore final : public EventStore {
 public:
  // `config` signs for SignAndStoreEvent; `broadcast` may be empty (then
  // nothing is broadcast); `db` is the database the tenant's tables are in.
  SqliteEventStore(std::shared_ptr<const Config> config, Schema schema, Broadcaster broadcast,
                   std::shared_ptr<Database> db, StoreOptions options = {});

  // Creates the tenant's tables and indexes if missing, then the full-text
  // table and its triggers. Error: "failed to create schema: %w". A failing
  // full-text set-up is silent: FTSAvailable() turns false and search falls
  // back to LIKE. When the full-text table is new and events are already
  // stored, they are indexed too; so are the tag rows' times and rowids in
  // a tag table made without them.
  base::Status Init() override;

  // The error only when no connection could be opened.
  base::Status ReadEvents(const nostr::Filter& filter, int64_t maxLimit,
                          const hearth::EventVisitor& visit,
                          bool lastStoredFirst = false) const override;
  base::Status ReadIDs(const nostr::Filter& filter, int64_t maxLimit,
                       const std::function<bool(const IDRow&)>& visit) const override;
  base::Status SaveEvent(const nostr::Event& event) override;
  // `done` runs on the writer thread (Database::WriteAsync).
  void SaveEventAsync(const nostr::Event& event, DoneFn done) override;
  base::Status ReplaceEvent(const nostr::Event& event) override;
  base::Status DeleteEvent(const nostr::ID& id) override;
  base::Result<uint32_t> CountEvents(const nostr::Filter& filter) const override;
  // A checkpoint of the file, now.
  base::Status Settle() override;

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

  Schema schema_;
  std::shared_ptr<Database> db_;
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

}  // namespace pylon

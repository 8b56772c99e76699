#pragma once
// The event store of one tenant, as everything above storage sees it: the
// tenant, the relay hooks, membership, groups, the blob index, counts,
// reconciliation and expiration. Which database holds the events is the
// backend's business (backend.hpp); nothing that uses a store knows it.
//
// Writes are atomic: an event and its tag rows are stored together, and a
// replacement reads the stored versions and writes under one lock of their
// address, so concurrent saves of one event store it once and concurrent
// versions never both survive.
//
// Thread safety: every operation may be called from any number of threads
// once Init has returned.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "hearth/errors.hpp"
#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "pylon/config/config.hpp"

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
  // Called after each move of Generation() this store makes itself (not
  // after ChangedElsewhere), for other nodes on the same tables to hear of
  // it. May be empty.
  std::function<void()> onChanged;
};

// True for the tags that get a tag row: a one-character name and a value.
inline bool IsIndexedTag(const nostr::Tag& tag) { return tag.size() >= 2 && tag[0].size() == 1; }

// A read that fails ends its answer early with what it found: the
// operator learns of it here, `where` naming the tenant's events. One
// limiter for the process, so that a broken database under many readers
// does not flood the log.
void LogReadFailure(std::string_view where, const base::Error& err);

class EventStore {
 public:
  using DoneFn = std::function<void(base::Status)>;

  virtual ~EventStore() = default;
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Creates what the tenant's events need in the database if missing.
  // Error: "failed to create schema: %w".
  virtual base::Status Init() = 0;

  // Visits the events matching `filter`, newest first. A filter with an
  // explicit limit of 0 visits nothing; a limit above `maxLimit` (when that
  // is above zero) is lowered to it; no limit means every match. Rows are
  // decoded one at a time; a row that does not decode is skipped and a
  // database error ends the visit silently (it is logged). A visitor
  // returning false stops the query and closes its statement.
  // With `lastStoredFirst`, events of equal created_at come in reverse
  // order of storage (the one stored last first) instead of in no fixed
  // order.
  void QueryEvents(const nostr::Filter& filter, int64_t maxLimit, const hearth::EventVisitor& visit,
                   bool lastStoredFirst = false) const {
    // Logged where it happened; the visit ends with what it found.
    (void)ReadEvents(filter, maxLimit, visit, lastStoredFirst);
  }
  // QueryEvents, but for a client who is told when the database is away:
  // the error when it could not be reached or did not answer (no
  // connection, none free in time, the statement timed out), and nothing
  // was visited. Any other failure ends the visit as in QueryEvents.
  virtual base::Status ReadEvents(const nostr::Filter& filter, int64_t maxLimit,
                                  const hearth::EventVisitor& visit,
                                  bool lastStoredFirst = false) const = 0;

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
                const std::function<bool(const IDRow&)>& visit) const {
    // Logged where it happened; the visit ends with what it found.
    (void)ReadIDs(filter, maxLimit, visit);
  }
  // QueryIDs with the errors of ReadEvents.
  virtual base::Status ReadIDs(const nostr::Filter& filter, int64_t maxLimit,
                               const std::function<bool(const IDRow&)>& visit) const = 0;

  // The first event QueryEvents would visit (the newest match), if any.
  std::optional<nostr::Event> QueryFirst(const nostr::Filter& filter) const;

  // Stores a new event with its tag rows. ErrDupEvent() when its id is
  // already stored (also when a concurrent save of it won). Error:
  // "failed to save event 'id::<hex>': %w".
  virtual base::Status SaveEvent(const nostr::Event& event) = 0;
  // SaveEvent without waiting for the commit: `done` gets what SaveEvent
  // would return, from the thread that committed, or at once from the
  // caller's when the duplicate check already answers. The store must
  // outlive the call of `done`.
  virtual void SaveEventAsync(const nostr::Event& event, DoneFn done) = 0;

  // Stores a replaceable or addressable event and deletes the versions it
  // replaces (same kind and author, and for addressable kinds the same "d"
  // value, no "d" tag counting as ""). A stored version newer than the
  // event keeps the event out; equal created_at lets the newcomer win.
  // Error: "failed to save: %w".
  virtual base::Status ReplaceEvent(const nostr::Event& event) = 0;

  // Deletes one event, its tag rows and its full-text entry. Deleting an
  // id that is not stored succeeds.
  virtual base::Status DeleteEvent(const nostr::ID& id) = 0;
  // DeleteEvent for each id, going on past a failure. Error: "failed to
  // delete <n> of <all> events: %w", with the first failure's cause.
  base::Status DeleteEvents(std::span<const nostr::ID> ids);

  // Counts the matching events, capped by the filter's own limit. Error:
  // "failed to count events: %w".
  virtual base::Result<uint32_t> CountEvents(const nostr::Filter& filter) const = 0;

  // ReplaceEvent for replaceable and addressable kinds, SaveEvent for the
  // rest; a duplicate is success.
  base::Status StoreEvent(const nostr::Event& event);

  // Signs with the tenant's key (setting pubkey, id and sig), stores with
  // StoreEvent and, when `broadcast` is set, hands the event to the live
  // subscriptions. Signing and storing errors are returned unchanged.
  base::Status SignAndStoreEvent(nostr::Event& event, bool broadcast);
  // The same for many events, waiting for all of them: regular events are
  // saved with SaveEventAsync together, so that they share commits (a
  // thousand notices take a few commits, not a thousand). The first error
  // is returned once every save has finished; nothing is broadcast then.
  base::Status SignAndStoreEvents(std::span<nostr::Event> events, bool broadcast);

  // After a burst of writes before clients come (a build's role keys):
  // lets the backend tidy what the burst left (the SQLite log copied back
  // into its file). Not needed for correctness. The error is a whole log
  // line.
  virtual base::Status Settle() { return {}; }

  // A number that changes, after the commit, whenever an event of a
  // watched kind (StoreOptions) may have been stored or replaced, and after
  // every deletion: whoever keeps what it read of such events reads them
  // again when it changed. Shared by every store of the same tables, so a
  // tenant's old and new builds see each other's changes.
  uint64_t Generation() const { return generation_->load(std::memory_order_acquire); }
  // Moves Generation() for a change another process made to the same
  // tables, so that what was read of them is read again.
  void ChangedElsewhere() { generation_->fetch_add(1, std::memory_order_acq_rel); }

  // The tenant's name in storage (the slug of its `schema` setting).
  const std::string& Tenant() const { return tenant_; }
  // Equal for every store of the same tenant in the same database, and
  // only for them: the key of what the builds of one tenant share.
  const std::string& Identity() const { return identity_; }

 protected:
  // `config` signs for SignAndStoreEvent; `broadcast` may be empty (then
  // nothing is broadcast); `where` names the database the tenant's events
  // are in, for Identity.
  EventStore(std::shared_ptr<const Config> config, std::string tenant, std::string_view where,
             Broadcaster broadcast, StoreOptions options);

  // The reserved data of StoreOptions.
  bool isReserved(const nostr::Event& event) const;
  bool isWatched(nostr::Kind kind) const;
  void changed() {
    generation_->fetch_add(1, std::memory_order_acq_rel);
    if (options_.onChanged) options_.onChanged();
  }

  const StoreOptions& options() const { return options_; }

 private:
  std::shared_ptr<const Config> config_;
  const std::string tenant_;
  const std::string identity_;
  Broadcaster broadcast_;
  StoreOptions options_;
  std::shared_ptr<std::atomic<uint64_t>> generation_;
};

}  // namespace pylon

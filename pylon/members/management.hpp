#pragma once
// The membership and moderation state of one tenant: its members list, its
// banned keys and its banned events. All three are events signed with the
// tenant's key and kept in the tenant's own event table, one version each:
//
//   members list     kind 13534, tags ["-"], ["member", key]...
//   banned keys      kind 30078, ["d", "pylon/banned_pubkeys"], ["banned", key, reason]...
//   banned events    kind 30078, ["d", "pylon/banned_events"], ["event", id, reason]...
//
// Every change of the members list comes with a notice (kind 8000 added,
// 8001 removed, tags [["-"], ["p", key]]) that is stored and broadcast
// before the new list.
//
// Reading never fails: a list that cannot be read counts as absent. A change
// is different: it reads the current list, edits it and stores a new
// version, so a change whose list cannot be read fails instead of storing an
// edited empty list over the real one.
//
// Thread safety: every operation may be called from any number of threads.
// Changes of one list are serialised by a lock that all stores of the same
// tenant (same database, same table prefix) share, so an overlapping old and
// new build of a tenant cannot lose each other's updates either; different
// lists and different tenants never wait for each other.
//
// The three checks (IsMember, PubkeyIsBanned, EventIsBanned) answer from
// the list's entries as last read, sorted, read again whenever the event
// store's generation moved (it watches kListKinds): one atomic read and a binary search per
// check, whatever the list's length.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "hearth/hooks.hpp"
#include "hearth/nip86.hpp"
#include "nostr/event.hpp"
#include "nostr/types.hpp"
#include "pylon/config/config.hpp"
#include "pylon/kinds/kinds.hpp"
#include "pylon/store/store.hpp"

namespace hearth {
class Relay;
}

namespace pylon {

// Texts that reach clients.
inline constexpr std::string_view kMemberReason = "relay member";
inline constexpr std::string_view kJoinBanned = "invalid: you have been banned from this relay";
inline constexpr std::string_view kJoinNoClaim = "invalid: no claim tag";
inline constexpr std::string_view kJoinBadInvite = "invalid: failed to validate invite code";
inline constexpr std::string_view kCannotBanSelf = "invalid: the relay's own key cannot be banned";
inline constexpr std::string_view kCannotBanOwnList =
    "invalid: the relay's own lists cannot be banned";

inline constexpr std::string_view kManageNeedsAuth =
    "blocked: please authenticate in order to manage this relay";
inline constexpr std::string_view kManageAdminsOnly =
    "blocked: only relay admins can manage this relay.";

// The management RPC's result records.
using PubKeyReason = nostr::management::PubKeyReason;
using IDReason = nostr::management::IDReason;

// The kinds the lists below are stored under: a store whose Generation()
// watches them tells the checks when to read the lists again.
inline constexpr std::array<nostr::Kind, 2> kListKinds = {kKindRelayMembersList, kKindAppData};

// The newest stored kind 30078 event with ["d", name], of any author; or an
// unsigned, unstored template {kind 30078, now, [["d", name]], ""}.
nostr::Event GetOrCreateApplicationSpecificData(const EventStore& events, std::string_view name);
// The newest stored kind 13534 event, of any author; or an unsigned,
// unstored template {kind 13534, now, [["-"]], ""}.
nostr::Event GetOrCreateRelayMembersList(const EventStore& events);

class ManagementStore {
 public:
  // Signs with `config`'s key and keeps its events in `events`.
  ManagementStore(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events);
  // The same for an event store that the caller keeps alive longer than
  // this object.
  ManagementStore(std::shared_ptr<const Config> config, EventStore& events);

  // ---- Reading (a list that cannot be read counts as absent)

  // The members list has ["member", key, ...].
  bool IsMember(const nostr::PubKey& key) const;
  // The keys of the ["member", key] tags in list order; values that are not
  // keys are skipped.
  std::vector<nostr::PubKey> GetMembers() const;
  // GetMembers, each with the reason "relay member".
  std::vector<PubKeyReason> GetAllowedPubkeyItems() const;

  // The banned-keys list has ["banned", key, ...].
  bool PubkeyIsBanned(const nostr::PubKey& key) const;
  // One record per ["banned", key, reason] tag in list order; an entry
  // without a reason gets "", one whose key does not parse is skipped.
  std::vector<PubKeyReason> GetBannedPubkeyItems() const;

  // The banned-events list has ["event", id, ...].
  bool EventIsBanned(const nostr::ID& id) const;
  // One record per ["event", id, reason] tag in list order (an id banned
  // twice appears twice); reasons and unparsable ids as above.
  std::vector<IDReason> GetBannedEventItems() const;

  // True for the owner (info.pubkey) and the relay's own key only; roles
  // are not consulted.
  bool IsAdmin(const nostr::PubKey& key) const;
  // Owner, self, then every key of every role with can_manage that is 64
  // hex digits (roles in no particular order, keys as written, duplicates
  // kept). An owner key that is not valid hex is left out.
  std::vector<nostr::PubKey> GetAdmins() const;

  // Decides a join request (kind 28934) whose author has authenticated:
  // accepted, or rejected with the text the client is told. Members are granted;
  // banned keys get "invalid: you have been banned from this relay"; with
  // public_join everyone else is granted; otherwise the first ["claim",
  // code] tag must name the code of a stored invite (kind 28935): "invalid:
  // no claim tag" without one, "invalid: failed to validate invite code"
  // when no invite has it. Adds no member.
  hearth::Verdict ValidateJoinRequest(const nostr::Event& event) const;

  // ---- Changing (an error, or success)
  //
  // A list version is written with created_at the current time, or the
  // stored version's created_at when that is later (a clock that stepped
  // back must not make the new version lose to the old). Errors of signing
  // and storing are returned unchanged; steps already taken stay done. A
  // current list that cannot be read fails with "failed to read the <name>:
  // %w" and writes nothing.

  // Stores and broadcasts a kind 8000 notice, then the list with ["member",
  // key] appended. Nothing when key is already a member.
  base::Status AddMember(const nostr::PubKey& key);
  // AddMember for many keys at once: a notice for each key that is no
  // member yet (in order, each once), then one list version with all of
  // them appended.
  base::Status AddMembers(std::span<const nostr::PubKey> keys);
  // Stores and broadcasts a kind 8001 notice, then the list without any tag
  // whose value is key. Nothing when key is not a member.
  base::Status RemoveMember(const nostr::PubKey& key);
  // AddMember, then RemoveBannedPubkey; stops at the first error.
  base::Status AllowPubkey(const nostr::PubKey& key);
  // The same for many keys: AddMembers, then RemoveBannedPubkeys.
  base::Status AllowPubkeys(std::span<const nostr::PubKey> keys);

  // Appends ["banned", key, reason] unless key is listed (the first reason
  // stays). Not broadcast.
  base::Status AddBannedPubkey(const nostr::PubKey& key, std::string_view reason);
  // Drops key's entries, and every tag without a value. Nothing when key is
  // not listed. Not broadcast.
  base::Status RemoveBannedPubkey(const nostr::PubKey& key);
  // RemoveBannedPubkey for many keys, in one list version.
  base::Status RemoveBannedPubkeys(std::span<const nostr::PubKey> keys);
  // RemoveMember, AddBannedPubkey, then deletes every stored event by key
  // (failures of that last step are ignored). The relay's own key cannot be
  // banned: kCannotBanSelf, and nothing changes.
  base::Status BanPubkey(const nostr::PubKey& key, std::string_view reason);

  // Deletes the stored event id (an id not stored is no error), then
  // appends ["event", id, reason] even when id is listed already. The
  // relay's own lists (kind 13534, kind 30078 under "pylon/") cannot be
  // banned: kCannotBanOwnList, and nothing changes. Not broadcast.
  base::Status BanEvent(const nostr::ID& id, std::string_view reason);
  // Drops every entry for id, storing a new version of the list even when
  // id was not listed. Does not restore the deleted event. Not broadcast.
  base::Status AllowEvent(const nostr::ID& id);

  // Runs `fn` after every change that took keys off the members list
  // (RemoveMember, and so BanPubkey), once the new list is stored. Set
  // while the tenant is assembled, before the store is used.
  void OnMembersRemoved(std::function<void()> fn) { membersRemoved_ = std::move(fn); }

  // ---- The management RPC

  // Fills the access hook and the ten entries of the tenant's management
  // table: the ban, allow and list operations above, and the three that
  // rename, describe and re-icon the tenant by editing its configuration
  // file (EditConfigFile), after which the watcher rebuilds the tenant.
  // Called at most once, while the tenant is assembled.
  void Enable(hearth::Relay& relay);

  // The access hook: the caller's key must be able to manage the tenant;
  // a right that comes only from the "member" role needs membership too.
  // Rejections: kManageNeedsAuth, kManageAdminsOnly.
  hearth::Verdict OnAPICall(const hearth::Context& ctx) const;

  const std::shared_ptr<const Config>& config() const { return config_; }
  EventStore& events() const { return *events_; }

 private:
  base::Status write(nostr::Event& list, nostr::Timestamp previous, bool broadcast);
  // A membership notice about `key`, unsigned; notice() signs and stores it.
  static nostr::Event noticeOf(nostr::Kind kind, const nostr::PubKey& key);
  base::Status notice(nostr::Kind kind, const nostr::PubKey& key);

  std::shared_ptr<const Config> config_;
  std::function<void()> membersRemoved_;      // may be empty
  std::shared_ptr<EventStore> eventsHolder_;  // empty when the caller owns the store
  EventStore* events_;
  // One per list, shared with every other store of the same tenant.
  std::shared_ptr<std::mutex> membersMu_;
  std::shared_ptr<std::mutex> bannedPubkeysMu_;
  std::shared_ptr<std::mutex> bannedEventsMu_;

  // One list's entries as of a store generation.
  class Entries {
   public:
    using Sorted = std::vector<std::array<uint8_t, 32>>;
    // The entries kept, when they were read at `generation`; else null.
    std::shared_ptr<const Sorted> At(uint64_t generation) const;
    // Keeps `sorted`, read at `generation`, unless later ones are kept.
    void Keep(uint64_t generation, std::shared_ptr<const Sorted> sorted);

   private:
    mutable base::Mutex mu_;
    uint64_t generation_ GUARDED_BY(mu_) = 0;
    std::shared_ptr<const Sorted> sorted_ GUARDED_BY(mu_);  // null: not read yet
  };
  // Whether the list (kind, and "d" value unless empty) has [entry, value].
  bool listed(Entries& cache, nostr::Kind kind, std::string_view name, std::string_view entry,
              const std::array<uint8_t, 32>& value) const;
  mutable Entries members_, bannedPubkeys_, bannedEvents_;
};

}  // namespace pylon

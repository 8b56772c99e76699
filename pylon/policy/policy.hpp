#pragma once
// The closed relay's rules for one tenant: who may write an event, and who
// may read what. Only members read and write, with a few exceptions for
// writing: join requests and push subscriptions from logged-in keys, and
// zaps and gift wraps addressed to a member from anyone (within the
// outsider bounds below). A banned key writes nothing at all.
//
// The read rule is one function over events (MayRead) and one over rows
// read without their events (MayReadRow), which must agree: stored
// answers, reconciliation, live delivery and push notices all ask them.
//
// Thread safety: every member may be called from any number of threads;
// the stores it asks are safe for that, and the outsiders' buckets have a
// lock of their own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "nostr/types.hpp"
#include "pylon/config/config.hpp"
#include "pylon/groups/groups.hpp"
#include "pylon/limits/rate_limit.hpp"
#include "pylon/members/management.hpp"
#include "pylon/push/push.hpp"
#include "pylon/store/store.hpp"

namespace pylon {

// Texts that reach clients.
inline constexpr std::string_view kAuthRequired =
    "auth-required: authentication is required for access";
inline constexpr std::string_view kNotAMember = "restricted: you are not a member of this relay";
inline constexpr std::string_view kNotTheAuthor =
    "restricted: you cannot publish events on behalf of others";
inline constexpr std::string_view kKindNotAccepted = "invalid: this event's kind is not accepted";
inline constexpr std::string_view kEventBanned =
    "restricted: this event has been banned from this relay";
inline constexpr std::string_view kOutsiderRateLimited =
    "rate-limited: too many events from your address, slow down";
// Told to a reader whose key stopped being a member, as its subscriptions
// (CLOSED) and reconciliations (NEG-ERR) end.
inline constexpr std::string_view kMembershipEnded =
    "restricted: you are no longer a member of this relay";

// Bounds on what a non-member may write through the exemptions. Size: of
// the event's JSON, the form stored and sent to the recipient, so the
// framing of the tags counts too (many small tags cost a row each). Far
// more than a sealed private message needs, far below the engine's message
// limit.
inline constexpr size_t kOutsiderMaxEventBytes = 64 * 1024;
// "blocked: events from non-members may be at most 65536 bytes"
const std::string& OutsiderTooLarge();

// Who sends an event: the connection's last login, if any, and the client
// address its per-address bounds count against.
struct Sender {
  std::optional<nostr::PubKey> login;
  std::string_view address;
};

class Policy {
 public:
  // The stores are the tenant's and outlive the policy.
  Policy(std::shared_ptr<const Config> config, const ManagementStore& members,
         const GroupStore& groups, const PushManager& push);

  // ---- Writing

  // Accepted, or refused with the client's text. In this order: a banned
  // author or login (kJoinBanned); an event naming several groups; the
  // recipient exemption (a zap or gift wrap to a member that names no
  // group: a banned event id is still refused, and a sender who is not a
  // logged-in member meets the outsider bounds); no login; a login that is
  // not the author; join requests and push subscriptions (the latter
  // within the outsider bounds for non-members); non-members; the tenant's
  // own kinds and data; the group rules; banned events.
  hearth::Verdict CheckWrite(const Sender& sender, const nostr::Event& event);

  // A zap or gift wrap whose first "p" tag names a member.
  bool AllowRecipientEvent(const nostr::Event& event) const;

  // ---- Reading

  // Whether `login` may read at all: kAuthRequired without a login,
  // kNotAMember for a key that is not a member.
  hearth::Verdict CheckReader(const std::optional<nostr::PubKey>& login) const;
  // The same for a reader that already reads: kMembershipEnded once its
  // key is no member any more.
  hearth::Verdict CheckReading(const std::optional<nostr::PubKey>& login) const;

  // Whether a stored or accepted event may be given to `reader` (a member):
  // not the join flow's kinds, push subscriptions or the tenant's own data,
  // and a group event only with the group's read right. `groups` caches the
  // group look-ups of one answer or one broadcast.
  bool MayRead(const nostr::PubKey& reader, const nostr::Event& event,
               GroupStore::Reader& groups) const;
  // Who may be told of `event`, asked for many keys in turn (push
  // subscribers): a member that MayRead it. Group look-ups are made once
  // for all keys asked. The test must not outlive `event`.
  PushManager::Readers ReadersOf(const nostr::Event& event) const;
  // MayRead for a row read without its event.
  bool MayReadRow(const nostr::PubKey& reader, const EventStore::IDRow& row,
                  GroupStore::Reader& groups) const;
  // Whether an event is sent live at all: readable, and not a join or leave
  // request or a push subscription (which are stored, never broadcast).
  bool IsBroadcast(const nostr::Event& event) const;

  // The event with its signature zeroed when the tenant strips signatures
  // and the key may not manage; otherwise unchanged.
  bool StripsSignatures(const nostr::PubKey& key) const;
  nostr::Event StripSignature(const nostr::PubKey& key, const nostr::Event& event) const;

 private:
  // The size and per-address rate bounds on a non-member's write.
  hearth::Verdict checkOutsider(const Sender& sender, const nostr::Event& event);

  std::shared_ptr<const Config> config_;
  const ManagementStore& members_;
  const GroupStore& groups_;
  const PushManager& push_;
  RateLimiter outsiders_;  // by client address
};

}  // namespace pylon

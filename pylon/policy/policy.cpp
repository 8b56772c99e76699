#include "pylon/policy/policy.hpp"

#include <chrono>

#include <fmt/core.h>

#include "nostr/json.hpp"
#include "nostr/keys.hpp"
#include "nostr/tags.hpp"
#include "pylon/kinds/kinds.hpp"

namespace pylon {
namespace {

// Rate, per client address and tenant: a person writing to members sends a
// message now and then, so ten in a row is plenty...
constexpr int kOutsiderBurst = 10;
// ...and one more every six seconds (ten a minute) keeps a conversation going
// while one address adds no more than about 14,400 events a day.
constexpr auto kOutsiderRefill = std::chrono::seconds(6);
// Below this many addresses the table is left alone: it is small anyway.
constexpr size_t kOutsiderPruneAbove = 1024;
// Addresses tracked at most (some 100 bytes each): room for far more
// outsiders writing within a minute than a closed relay sees, while a flood
// of addresses costs a bounded few hundred KiB per tenant.
constexpr size_t kOutsiderMaxAddresses = 4096;

hearth::Verdict reject(std::string_view message) { return {true, std::string(message)}; }

}  // namespace

const std::string& OutsiderTooLarge() {
  static const std::string text = fmt::format(
      "blocked: events from non-members may be at most {} bytes", kOutsiderMaxEventBytes);
  return text;
}

Policy::Policy(std::shared_ptr<const Config> config, const ManagementStore& members,
               const GroupStore& groups, const PushManager& push)
    : config_(std::move(config)),
      members_(members),
      groups_(groups),
      push_(push),
      outsiders_({.burst = kOutsiderBurst,
                  .refill = kOutsiderRefill,
                  .pruneAbove = kOutsiderPruneAbove,
                  .maxKeys = kOutsiderMaxAddresses}) {}

hearth::Verdict Policy::CheckWrite(const Sender& sender, const nostr::Event& event) {
  const auto& key = sender.login;
  // A banned key writes nothing, through the exemptions neither: not as
  // the author, nor as the login that sends it.
  if (members_.PubkeyIsBanned(event.pubkey) ||
      (key && *key != event.pubkey && members_.PubkeyIsBanned(*key)))
    return reject(kJoinBanned);
  // Every rule that reads an event's group reads its first "h" tag, so an
  // event naming more groups would pass one group's rules into another.
  if (NamesSeveralGroups(event)) return reject(kGroupSeveral);
  // The exemption lets a message reach a member, nothing more: one that
  // names a group meets the group's rules like any other event, and a
  // banned event stays banned.
  if (AllowRecipientEvent(event) && !groups_.IsGroupEvent(event)) {
    if (members_.EventIsBanned(event.id)) return reject(kEventBanned);
    // Gift wraps are signed by throwaway keys, so a member's own are told
    // apart by the login, not by the author.
    if (key && members_.IsMember(*key)) return {};
    return checkOutsider(sender, event);
  }
  if (!key) return reject(kAuthRequired);
  if (*key != event.pubkey) return reject(kNotTheAuthor);
  if (event.kind == kKindJoinRequest) return members_.ValidateJoinRequest(event);
  if (event.kind == kKindPushSubscription) {
    // Stored for a non-member too, so bounded as the recipient exemption is.
    if (!members_.IsMember(*key)) {
      if (hearth::Verdict v = checkOutsider(sender, event); v.reject) return v;
    }
    return push_.ValidatePushSubscription(event);
  }
  if (!members_.IsMember(*key)) return reject(kNotAMember);
  if (IsRelayData(event) || IsRelayOnlyKind(event.kind)) return reject(kKindNotAccepted);
  if (groups_.IsGroupEvent(event)) {
    if (hearth::Verdict v = groups_.CheckWrite(event); v.reject) return v;
  }
  if (members_.EventIsBanned(event.id)) return reject(kEventBanned);
  return {};
}

hearth::Verdict Policy::checkOutsider(const Sender& sender, const nostr::Event& event) {
  // A refusal for size spends no token: it stores nothing.
  if (nostr::MarshalJSON(event).size() > kOutsiderMaxEventBytes) return reject(OutsiderTooLarge());
  if (!outsiders_.Allow(RateLimitKey(sender.address))) return reject(kOutsiderRateLimited);
  return {};
}

bool Policy::AllowRecipientEvent(const nostr::Event& event) const {
  if (!IsRecipientKind(event.kind)) return false;
  const nostr::Tag& p = nostr::Find(event.tags, "p");
  if (p.empty()) return false;
  auto key = nostr::PubKeyFromHex(p[1]);
  return key && members_.IsMember(*key);
}

hearth::Verdict Policy::CheckReader(const std::optional<nostr::PubKey>& login) const {
  if (!login) return reject(kAuthRequired);
  if (members_.IsMember(*login)) return {};
  return reject(kNotAMember);
}

hearth::Verdict Policy::CheckReading(const std::optional<nostr::PubKey>& login) const {
  if (login && members_.IsMember(*login)) return {};
  return reject(kMembershipEnded);
}

bool Policy::MayRead(const nostr::PubKey& reader, const nostr::Event& event,
                     GroupStore::Reader& groups) const {
  if (!IsReadableEvent(event)) return false;
  return !groups_.IsGroupEvent(event) || groups.CanRead(reader, event);
}

PushManager::Readers Policy::ReadersOf(const nostr::Event& event) const {
  auto groups = std::make_shared<GroupStore::Reader>(groups_);
  return [this, groups, e = &event](const nostr::PubKey& reader) {
    return members_.IsMember(reader) && MayRead(reader, *e, *groups);
  };
}

bool Policy::MayReadRow(const nostr::PubKey& reader, const EventStore::IDRow& row,
                        GroupStore::Reader& groups) const {
  if (!IsReadableKind(row.kind) || row.reserved) return false;
  return !groups_.IsGroupRow(row.kind, row.groupID) ||
         groups.CanReadRow(reader, row.kind, row.groupID);
}

bool Policy::IsBroadcast(const nostr::Event& event) const {
  return !IsUnbroadcastKind(event.kind) && IsReadableEvent(event);
}

bool Policy::StripsSignatures(const nostr::PubKey& key) const {
  return config_->Policy.StripSignatures && !config_->CanManage(key);
}

nostr::Event Policy::StripSignature(const nostr::PubKey& key, const nostr::Event& event) const {
  if (!StripsSignatures(key)) return event;
  nostr::Event out = event;
  out.sig.fill(0);
  return out;
}

}  // namespace pylon

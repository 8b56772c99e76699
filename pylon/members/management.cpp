#include "pylon/members/management.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/log.hpp"
#include "nostr/filter.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "nostr/tags.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/kinds/kinds.hpp"

namespace pylon {

namespace {

// How one of the three lists is found, and what its errors call it.
struct List {
  nostr::Kind kind;
  std::string_view name;  // the "d" value; empty for the members list
  std::string_view what;
};

constexpr List kMembers{kKindRelayMembersList, "", "members list"};
constexpr List kBannedPubkeys{kKindAppData, kBannedPubkeysName, "banned pubkeys list"};
constexpr List kBannedEvents{kKindAppData, kBannedEventsName, "banned events list"};

// The lock of one list of one tenant. Every store built for the same tables
// gets the same mutex, so a tenant rebuilt while its old build still serves
// connections keeps its changes in one line. The table is never shrunk: it
// holds three small entries per tenant that ever existed.
std::shared_ptr<std::mutex> listMutex(const EventStore& events, std::string_view list) {
  static std::mutex registryMu;
  static auto* registry = new std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>();
  std::string key = events.Identity();
  key += '\0';
  key += list;
  std::lock_guard lock(registryMu);
  auto& mu = (*registry)[std::move(key)];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

// A tag [name, value, ...].
bool isEntry(const nostr::Tag& tag, std::string_view name, std::string_view value) {
  return tag.size() >= 2 && tag[0] == name && tag[1] == value;
}

bool hasEntry(const nostr::Tags& tags, std::string_view name, std::string_view value) {
  return std::any_of(tags.begin(), tags.end(),
                     [&](const nostr::Tag& t) { return isEntry(t, name, value); });
}

std::string_view reasonOf(const nostr::Tag& tag) {
  return tag.size() >= 3 ? std::string_view(tag[2]) : "";
}

nostr::Filter listFilter(const List& list) {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{list.kind};
  if (!list.name.empty()) f.tags.emplace("d", std::vector<std::string>{std::string(list.name)});
  return f;
}

// The events that hold this store's own state.
bool isOwnList(const nostr::Event& ev) {
  return ev.kind == kKindRelayMembersList || IsRelayData(ev);
}

nostr::Event readForQuery(const EventStore& events, const List& list) {
  if (list.name.empty()) return GetOrCreateRelayMembersList(events);
  return GetOrCreateApplicationSpecificData(events, list.name);
}

// The event store's look-ups read a failed query as "no list". A change
// must not: it would write an edited empty template over the stored list.
// So the list is first counted, which reports database errors, and a list
// that exists but does not come back is an error too.
base::Result<nostr::Event> readForChange(const EventStore& events, const List& list) {
  const std::string prefix = fmt::format("failed to read the {}: ", list.what);
  auto stored = events.CountEvents(listFilter(list));
  if (!stored) return base::Fail(base::Wrap(prefix, stored.error()));
  nostr::Event ev = readForQuery(events, list);
  if (*stored > 0 && ev.id.IsZero())
    return base::Fail(prefix + "the stored list could not be decoded");
  return ev;
}

}  // namespace

nostr::Event GetOrCreateApplicationSpecificData(const EventStore& events, std::string_view name) {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{kKindAppData};
  f.tags.emplace("d", std::vector<std::string>{std::string(name)});
  if (auto found = events.QueryFirst(f)) return std::move(*found);
  nostr::Event ev;
  ev.kind = kKindAppData;
  ev.createdAt = nostr::Now();
  ev.tags = {{"d", std::string(name)}};
  return ev;
}

nostr::Event GetOrCreateRelayMembersList(const EventStore& events) {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{kKindRelayMembersList};
  if (auto found = events.QueryFirst(f)) return std::move(*found);
  nostr::Event ev;
  ev.kind = kKindRelayMembersList;
  ev.createdAt = nostr::Now();
  ev.tags = {{"-"}};
  return ev;
}

ManagementStore::ManagementStore(std::shared_ptr<const Config> config,
                                 std::shared_ptr<EventStore> events)
    : ManagementStore(std::move(config), *events) {
  eventsHolder_ = std::move(events);
}

ManagementStore::ManagementStore(std::shared_ptr<const Config> config, EventStore& events)
    : config_(std::move(config)),
      events_(&events),
      membersMu_(listMutex(events, "members")),
      bannedPubkeysMu_(listMutex(events, "banned_pubkeys")),
      bannedEventsMu_(listMutex(events, "banned_events")) {}

// ---- Reading

std::shared_ptr<const ManagementStore::Entries::Sorted> ManagementStore::Entries::At(
    uint64_t generation) const {
  base::MutexLock lock(mu_);
  return generation_ == generation ? sorted_ : nullptr;
}

void ManagementStore::Entries::Keep(uint64_t generation, std::shared_ptr<const Sorted> sorted) {
  base::MutexLock lock(mu_);
  if (sorted_ && generation_ > generation) return;
  generation_ = generation;
  sorted_ = std::move(sorted);
}

bool ManagementStore::listed(Entries& cache, nostr::Kind kind, std::string_view name,
                             std::string_view entry, const std::array<uint8_t, 32>& value) const {
  const List list{kind, name, ""};
  // Read before the list: a change committed after this read moves the
  // generation past it, so what is kept below is read again next time.
  const uint64_t generation = events_->Generation();
  std::shared_ptr<const Entries::Sorted> sorted = cache.At(generation);
  if (!sorted) {
    auto fresh = std::make_shared<Entries::Sorted>();
    const nostr::Event ev = readForQuery(*events_, list);
    // The entries whose value is written exactly as a key or id is: 64
    // lowercase hex digits.
    for (const nostr::Tag& tag : ev.tags) {
      if (tag.size() < 2 || tag[0] != entry || !nostr::IsValid32ByteHex(tag[1])) continue;
      std::array<uint8_t, 32> bytes{};
      nostr::HexDecodeInto(tag[1], bytes);
      fresh->push_back(bytes);
    }
    std::sort(fresh->begin(), fresh->end());
    sorted = fresh;
    // No list came back: kept only when the store says there is none, not
    // when it could not be read (a ban must not lapse for longer than the
    // database's trouble).
    bool keep = true;
    if (ev.id.IsZero()) {
      auto stored = events_->CountEvents(listFilter(list));
      keep = stored && *stored == 0;
    }
    if (keep) cache.Keep(generation, std::move(fresh));
  }
  return std::binary_search(sorted->begin(), sorted->end(), value);
}

bool ManagementStore::IsMember(const nostr::PubKey& key) const {
  return listed(members_, kMembers.kind, kMembers.name, "member", key.bytes);
}

std::vector<nostr::PubKey> ManagementStore::GetMembers() const {
  std::vector<nostr::PubKey> out;
  for (const nostr::Tag& tag : readForQuery(*events_, kMembers).tags) {
    if (tag.size() < 2 || tag[0] != "member") continue;
    if (auto pk = nostr::PubKeyFromHex(tag[1])) out.push_back(*pk);
  }
  return out;
}

std::vector<PubKeyReason> ManagementStore::GetAllowedPubkeyItems() const {
  std::vector<PubKeyReason> out;
  for (const nostr::PubKey& pk : GetMembers()) out.push_back({pk, std::string(kMemberReason)});
  return out;
}

bool ManagementStore::PubkeyIsBanned(const nostr::PubKey& key) const {
  return listed(bannedPubkeys_, kBannedPubkeys.kind, kBannedPubkeys.name, "banned", key.bytes);
}

std::vector<PubKeyReason> ManagementStore::GetBannedPubkeyItems() const {
  std::vector<PubKeyReason> out;
  for (const nostr::Tag& tag : readForQuery(*events_, kBannedPubkeys).tags) {
    if (tag.size() < 2 || tag[0] != "banned") continue;
    if (auto pk = nostr::PubKeyFromHex(tag[1])) out.push_back({*pk, std::string(reasonOf(tag))});
  }
  return out;
}

bool ManagementStore::EventIsBanned(const nostr::ID& id) const {
  return listed(bannedEvents_, kBannedEvents.kind, kBannedEvents.name, "event", id.bytes);
}

std::vector<IDReason> ManagementStore::GetBannedEventItems() const {
  std::vector<IDReason> out;
  for (const nostr::Tag& tag : readForQuery(*events_, kBannedEvents).tags) {
    if (tag.size() < 2 || tag[0] != "event") continue;
    if (auto id = nostr::IDFromHex(tag[1])) out.push_back({*id, std::string(reasonOf(tag))});
  }
  return out;
}

bool ManagementStore::IsAdmin(const nostr::PubKey& key) const {
  return config_->IsOwner(key) || config_->IsSelf(key);
}

std::vector<nostr::PubKey> ManagementStore::GetAdmins() const {
  std::vector<nostr::PubKey> out;
  nostr::PubKey owner = config_->GetOwner();
  if (owner != nostr::ZeroPK) out.push_back(owner);
  out.push_back(config_->GetSelf());
  for (const auto& [name, role] : config_->Roles) {
    if (!role.CanManage) continue;
    for (const std::string& hex : role.Pubkeys) {
      nostr::PubKey pk;
      if (hex.size() == 64 && nostr::HexDecodeInto(hex, pk.bytes) == pk.size()) out.push_back(pk);
    }
  }
  return out;
}

hearth::Verdict ManagementStore::ValidateJoinRequest(const nostr::Event& event) const {
  if (IsMember(event.pubkey)) return {false, ""};
  if (PubkeyIsBanned(event.pubkey)) return {true, std::string(kJoinBanned)};
  if (config_->Policy.PublicJoin) return {false, ""};

  const nostr::Tag& claim = nostr::Find(event.tags, "claim");
  if (claim.empty()) return {true, std::string(kJoinNoClaim)};
  const std::string& code = claim[1];

  nostr::Filter invites;
  invites.kinds = std::vector<nostr::Kind>{kKindInvite};
  bool found = false;
  events_->QueryEvents(invites, 0, [&](const nostr::Event& invite) {
    found = hasEntry(invite.tags, "claim", code);
    return !found;
  });
  if (found) return {false, ""};
  return {true, std::string(kJoinBadInvite)};
}

// ---- Changing

base::Status ManagementStore::write(nostr::Event& list, nostr::Timestamp previous, bool broadcast) {
  list.createdAt = std::max(nostr::Now(), previous);
  return events_->SignAndStoreEvent(list, broadcast);
}

nostr::Event ManagementStore::noticeOf(nostr::Kind kind, const nostr::PubKey& key) {
  nostr::Event ev;
  ev.kind = kind;
  ev.createdAt = nostr::Now();
  ev.tags = {{"-"}, {"p", nostr::Hex(key)}};
  return ev;
}

base::Status ManagementStore::notice(nostr::Kind kind, const nostr::PubKey& key) {
  nostr::Event ev = noticeOf(kind, key);
  return events_->SignAndStoreEvent(ev, true);
}

base::Status ManagementStore::AddMember(const nostr::PubKey& key) { return AddMembers({&key, 1}); }

base::Status ManagementStore::AddMembers(std::span<const nostr::PubKey> keys) {
  // Most calls come from builds, for keys that are members already: the
  // check answers without reading the list for a change.
  std::vector<nostr::PubKey> missing;
  for (const nostr::PubKey& key : keys)
    if (!IsMember(key)) missing.push_back(key);
  if (missing.empty()) return {};
  std::lock_guard lock(*membersMu_);
  auto list = readForChange(*events_, kMembers);
  if (!list) return base::Fail(list.error());
  std::set<std::string, std::less<>> listed;
  for (const nostr::Tag& tag : list->tags)
    if (tag.size() >= 2 && tag[0] == "member") listed.insert(tag[1]);
  // Every key's notice first, in one go, then the list.
  std::vector<nostr::Event> notices;
  for (const nostr::PubKey& key : missing) {
    std::string hex = nostr::Hex(key);
    if (listed.contains(hex)) continue;
    notices.push_back(noticeOf(kKindMemberAdded, key));
    listed.insert(hex);
    list->tags.push_back({"member", std::move(hex)});
  }
  if (notices.empty()) return {};
  if (auto st = events_->SignAndStoreEvents(notices, true); !st) return st;
  return write(*list, list->createdAt, true);
}

base::Status ManagementStore::RemoveMember(const nostr::PubKey& key) {
  const std::string hex = nostr::Hex(key);
  {
    std::lock_guard lock(*membersMu_);
    auto list = readForChange(*events_, kMembers);
    if (!list) return base::Fail(list.error());
    if (!hasEntry(list->tags, "member", hex)) return {};
    if (auto st = notice(kKindMemberRemoved, key); !st) return st;
    std::erase_if(list->tags, [&](const nostr::Tag& t) { return t.size() >= 2 && t[1] == hex; });
    if (auto st = write(*list, list->createdAt, true); !st) return st;
  }
  // Outside the list's lock: it reaches every connection of the tenant.
  if (membersRemoved_) membersRemoved_();
  return {};
}

base::Status ManagementStore::AllowPubkey(const nostr::PubKey& key) {
  return AllowPubkeys({&key, 1});
}

base::Status ManagementStore::AllowPubkeys(std::span<const nostr::PubKey> keys) {
  if (auto st = AddMembers(keys); !st) return st;
  return RemoveBannedPubkeys(keys);
}

base::Status ManagementStore::AddBannedPubkey(const nostr::PubKey& key, std::string_view reason) {
  const std::string hex = nostr::Hex(key);
  std::lock_guard lock(*bannedPubkeysMu_);
  auto list = readForChange(*events_, kBannedPubkeys);
  if (!list) return base::Fail(list.error());
  if (hasEntry(list->tags, "banned", hex)) return {};
  list->tags.push_back({"banned", hex, std::string(reason)});
  return write(*list, list->createdAt, false);
}

base::Status ManagementStore::RemoveBannedPubkey(const nostr::PubKey& key) {
  return RemoveBannedPubkeys({&key, 1});
}

base::Status ManagementStore::RemoveBannedPubkeys(std::span<const nostr::PubKey> keys) {
  std::set<std::string, std::less<>> hexes;
  for (const nostr::PubKey& key : keys) hexes.insert(nostr::Hex(key));
  std::lock_guard lock(*bannedPubkeysMu_);
  auto list = readForChange(*events_, kBannedPubkeys);
  if (!list) return base::Fail(list.error());
  const bool listed = std::any_of(list->tags.begin(), list->tags.end(), [&](const nostr::Tag& t) {
    return t.size() >= 2 && t[0] == "banned" && hexes.contains(t[1]);
  });
  if (!listed) return {};
  std::erase_if(list->tags,
                [&](const nostr::Tag& t) { return t.size() < 2 || hexes.contains(t[1]); });
  return write(*list, list->createdAt, false);
}

base::Status ManagementStore::BanPubkey(const nostr::PubKey& key, std::string_view reason) {
  // The relay's own key signs every list: deleting its events would wipe
  // the members list and the ban that was just recorded.
  if (config_->IsSelf(key)) return base::Fail(std::string(kCannotBanSelf));
  if (auto st = RemoveMember(key); !st) return st;
  if (auto st = AddBannedPubkey(key, reason); !st) return st;

  nostr::Filter authored;
  authored.authors = std::vector<nostr::PubKey>{key};
  std::vector<nostr::ID> ids;
  events_->QueryEvents(authored, 0, [&](const nostr::Event& ev) {
    ids.push_back(ev.id);
    return true;
  });
  // The key is off the list and banned either way: what stayed of its
  // events is for the operator to see.
  if (auto st = events_->DeleteEvents(ids); !st)
    LOG("Banning {} on {}: {}", nostr::Hex(key), config_->Host, st.error().Text());
  return {};
}

base::Status ManagementStore::BanEvent(const nostr::ID& id, std::string_view reason) {
  nostr::Filter byId;
  byId.ids = std::vector<nostr::ID>{id};
  bool ownList = false;
  events_->QueryEvents(byId, 0, [&](const nostr::Event& ev) {
    ownList = isOwnList(ev);
    return false;
  });
  if (ownList) return base::Fail(std::string(kCannotBanOwnList));
  if (auto st = events_->DeleteEvent(id); !st) return st;

  std::lock_guard lock(*bannedEventsMu_);
  auto list = readForChange(*events_, kBannedEvents);
  if (!list) return base::Fail(list.error());
  list->tags.push_back({"event", nostr::Hex(id), std::string(reason)});
  return write(*list, list->createdAt, false);
}

base::Status ManagementStore::AllowEvent(const nostr::ID& id) {
  const std::string hex = nostr::Hex(id);
  std::lock_guard lock(*bannedEventsMu_);
  auto list = readForChange(*events_, kBannedEvents);
  if (!list) return base::Fail(list.error());
  std::erase_if(list->tags, [&](const nostr::Tag& t) { return t.size() >= 2 && t[1] == hex; });
  return write(*list, list->createdAt, false);
}

}  // namespace pylon

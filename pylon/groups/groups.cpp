#include "pylon/groups/groups.hpp"

#include <set>

#include "base/log.hpp"
#include "nostr/keys.hpp"
#include "nostr/kinds.hpp"
#include "nostr/tags.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/members/management.hpp"
#include "pylon/store/store.hpp"

namespace pylon {
namespace {

namespace groups = nostr::groups;

// Groups (and keys per group) one Reader remembers at most; past that it
// starts over, so an answer touching very many costs look-ups again, never
// unbounded memory.
constexpr size_t kReaderMaxGroups = 4096;

hearth::Verdict refuse(std::string_view text) { return {true, std::string(text)}; }

nostr::Filter membershipFilter(std::string_view id) {
  nostr::Filter f;
  f.kinds =
      std::vector<nostr::Kind>{nostr::KindSimpleGroupPutUser, nostr::KindSimpleGroupRemoveUser};
  f.tags["h"] = {std::string(id)};
  return f;
}

}  // namespace

bool NamesSeveralGroups(const nostr::Event& event) {
  const std::string* first = nullptr;
  for (const nostr::Tag& t : event.tags) {
    if (t.size() < 2 || t[0] != "h") continue;
    if (!first)
      first = &t[1];
    else if (t[1] != *first)
      return true;
  }
  return false;
}

GroupStore::GroupStore(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
                       std::shared_ptr<ManagementStore> management)
    : config_(std::move(config)), events_(std::move(events)), management_(std::move(management)) {}

bool GroupStore::IsGroupEvent(const nostr::Event& event) const {
  return groups::IsGroupKind(event.kind) || !groups::GetGroupIDFromEvent(event).empty();
}

bool GroupStore::IsGroupRow(nostr::Kind kind, std::string_view groupID) const {
  return groups::IsGroupKind(kind) || !groupID.empty();
}

// ---- Reading

std::optional<nostr::Event> GroupStore::GetMetadata(std::string_view id) const {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{nostr::KindSimpleGroupMetadata};
  f.tags["d"] = {std::string(id)};
  return events_->QueryFirst(f);
}

bool GroupStore::privileged(const nostr::PubKey& key) const {
  return config_->CanManage(key) || management_->IsAdmin(key);
}

bool GroupStore::HasAccess(std::string_view id, const nostr::PubKey& key) const {
  return privileged(key) || IsMember(id, key);
}

std::optional<nostr::Event> GroupStore::latestChange(std::string_view id,
                                                     const nostr::PubKey& key) const {
  nostr::Filter f = membershipFilter(id);
  f.tags["p"] = {nostr::Hex(key)};
  f.limit = 1;
  std::optional<nostr::Event> latest;
  events_->QueryEvents(
      f, 0,
      [&](const nostr::Event& e) {
        latest = e;
        return false;
      },
      true);
  return latest;
}

bool GroupStore::IsMember(std::string_view id, const nostr::PubKey& key) const {
  auto latest = latestChange(id, key);
  return latest && latest->kind == nostr::KindSimpleGroupPutUser;
}

std::vector<nostr::PubKey> GroupStore::GetMembers(std::string_view id) const {
  // Newest first, the last stored first among equal times; replayed from
  // the other end.
  struct Change {
    bool put;
    std::vector<nostr::PubKey> keys;
  };
  std::vector<Change> history;
  events_->QueryEvents(
      membershipFilter(id), 0,
      [&](const nostr::Event& e) {
        Change c{e.kind == nostr::KindSimpleGroupPutUser, {}};
        for (const nostr::Tag& t : nostr::FindAll(e.tags, "p"))
          if (auto key = nostr::PubKeyFromHex(t[1])) c.keys.push_back(*key);
        history.push_back(std::move(c));
        return true;
      },
      true);
  std::set<nostr::PubKey> members;
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    for (const nostr::PubKey& key : it->keys) {
      if (it->put)
        members.insert(key);
      else
        members.erase(key);
    }
  return {members.begin(), members.end()};
}

GroupStore::Reader::Reader(const GroupStore& store) : store_(store) {}

GroupStore::Reader::Group& GroupStore::Reader::group(std::string_view id) {
  auto it = groups_.find(std::string(id));
  if (it != groups_.end()) return it->second;
  if (groups_.size() >= kReaderMaxGroups) groups_.clear();
  Group g;
  if (auto meta = store_.GetMetadata(id)) {
    g.found = true;
    g.flags = groups::GetFlags(meta->tags);
  }
  return groups_.emplace(std::string(id), std::move(g)).first->second;
}

bool GroupStore::Reader::hasAccess(const nostr::PubKey& key, std::string_view id, Group& g) {
  auto p = privileged_.find(key);
  if (p == privileged_.end()) {
    if (privileged_.size() >= kReaderMaxGroups) privileged_.clear();
    p = privileged_.emplace(key, store_.privileged(key)).first;
  }
  if (p->second) return true;
  auto a = g.access.find(key);
  if (a == g.access.end()) {
    if (g.access.size() >= kReaderMaxGroups) g.access.clear();
    a = g.access.emplace(key, store_.IsMember(id, key)).first;
  }
  return a->second;
}

bool GroupStore::Reader::canRead(const nostr::PubKey& key, nostr::Kind kind, std::string_view id) {
  if (!store_.config_->Groups.Enabled) return false;
  Group& g = group(id);
  if (!g.found) return false;
  if (g.flags.Hidden && !hasAccess(key, id, g)) return false;
  if (kind == nostr::KindSimpleGroupMetadata || kind == nostr::KindSimpleGroupDeleteGroup)
    return true;
  if (!g.flags.Private) return true;
  return hasAccess(key, id, g);
}

bool GroupStore::Reader::CanRead(const nostr::PubKey& key, const nostr::Event& event) {
  return canRead(key, event.kind, groups::GetGroupIDFromEvent(event));
}

bool GroupStore::Reader::CanReadRow(const nostr::PubKey& key, nostr::Kind kind,
                                    std::string_view groupID) {
  return canRead(key, kind, groupID);
}

bool GroupStore::CanRead(const nostr::PubKey& key, const nostr::Event& event) const {
  return Reader(*this).CanRead(key, event);
}

hearth::Verdict GroupStore::CheckWrite(const nostr::Event& event) const {
  if (!config_->Groups.Enabled) return refuse(kGroupsDisabled);
  if (groups::IsMetadataKind(event.kind)) return refuse(kGroupMetadataDirect);
  const std::string_view id = groups::GetGroupIDFromEvent(event);
  const nostr::PubKey& author = event.pubkey;
  std::optional<nostr::Event> meta = GetMetadata(id);
  groups::Flags flags = meta ? groups::GetFlags(meta->tags) : groups::Flags{};
  // Hidden from the author: from here on it is no group at all, whatever
  // the order of the checks below.
  if (flags.Hidden && !HasAccess(id, author)) {
    meta.reset();
    flags = {};
  }
  if (event.kind == nostr::KindSimpleGroupCreateGroup) {
    if (meta) return refuse(kGroupExists);
  } else if (!meta) {
    return refuse(kGroupNotFound);
  }
  if (groups::IsModerationKind(event.kind) && !config_->CanManage(author))
    return refuse(kGroupNotManager);
  switch (event.kind) {
    case nostr::KindSimpleGroupJoinRequest:
      if (IsMember(id, author)) return refuse(kGroupAlreadyMember);
      break;
    case nostr::KindSimpleGroupLeaveRequest:
      if (!IsMember(id, author)) return refuse(kGroupNotMember);
      break;
    default:
      if (flags.Closed && !HasAccess(id, author)) return refuse(kGroupClosed);
      break;
  }
  return hearth::Verdict::Accept();
}

// ---- Changing

base::Status GroupStore::signAndStore(nostr::Event& event) {
  return events_->SignAndStoreEvent(event, true);
}

// Dated now, or just after the key's latest change when that is not
// older: a join, leave and join within one second would otherwise sign the
// first join's event again, which is stored already and so changes
// nothing, and a leave after a put-user dated ahead would lose to it.
base::Status GroupStore::writeChange(nostr::Kind kind, std::string_view id,
                                     const nostr::PubKey& key) {
  nostr::Event e;
  e.kind = kind;
  e.createdAt = nostr::Now();
  if (auto latest = latestChange(id, key); latest && latest->createdAt >= e.createdAt)
    e.createdAt = latest->createdAt + 1;
  e.tags = {{"p", nostr::Hex(key)}, {"h", std::string(id)}};
  return signAndStore(e);
}

base::Status GroupStore::AddMember(std::string_view id, const nostr::PubKey& key) {
  return writeChange(nostr::KindSimpleGroupPutUser, id, key);
}

base::Status GroupStore::RemoveMember(std::string_view id, const nostr::PubKey& key) {
  return writeChange(nostr::KindSimpleGroupRemoveUser, id, key);
}

namespace {
nostr::Event listEvent(nostr::Kind kind, std::string_view id,
                       const std::vector<nostr::PubKey>& keys) {
  nostr::Event e;
  e.kind = kind;
  e.createdAt = nostr::Now();
  e.tags.reserve(keys.size() + 2);
  e.tags.push_back({"-"});
  e.tags.push_back({"d", std::string(id)});
  for (const nostr::PubKey& key : keys) e.tags.push_back({"p", nostr::Hex(key)});
  return e;
}
}  // namespace

base::Status GroupStore::UpdateMembersList(std::string_view id) {
  nostr::Event e = listEvent(nostr::KindSimpleGroupMembers, id, GetMembers(id));
  return signAndStore(e);
}

base::Status GroupStore::UpdateAdminsList(std::string_view id) {
  nostr::Event e = listEvent(nostr::KindSimpleGroupAdmins, id, management_->GetAdmins());
  return signAndStore(e);
}

base::Status GroupStore::UpdateMetadata(const nostr::Event& event) {
  nostr::Event e;
  e.kind = nostr::KindSimpleGroupMetadata;
  e.createdAt = event.createdAt;
  e.tags = groups::MetadataTags(event.tags);
  return signAndStore(e);
}

void GroupStore::DeleteGroup(std::string_view id) {
  // Collected first, deleted after: no statement stays open across the
  // writes.
  std::vector<nostr::ID> doomed;
  auto collect = [&](const nostr::Event& e) {
    if (e.kind != nostr::KindSimpleGroupDeleteGroup) doomed.push_back(e.id);
    return true;
  };
  nostr::Filter state;
  state.kinds = std::vector<nostr::Kind>(groups::MetadataEventKinds.begin(),
                                         groups::MetadataEventKinds.end());
  state.tags["d"] = {std::string(id)};
  events_->QueryEvents(state, 0, collect);
  nostr::Filter tagged;
  tagged.tags["h"] = {std::string(id)};
  events_->QueryEvents(tagged, 0, collect);
  if (auto st = events_->DeleteEvents(doomed); !st)
    LOG("Deleting group {} on {}: {}", base::LogSafe(id, kLoggedGroupBytes), config_->Host,
        st.error().Text());
}

}  // namespace pylon

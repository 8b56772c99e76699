#pragma once
// Relay-based groups of one tenant: which events belong to a group, who may
// write and read them, and the group state the tenant signs after group
// events are stored (metadata 39000, administrators 39001, members 39002).
//
// No table and no state of its own: every fact is read from the tenant's
// event store when it is asked for. A group exists while a metadata event
// with its id is stored; membership is the history of put-user (9000) and
// remove-user (9001) events, the latest one naming a key deciding. Among
// membership events of equal created_at the one stored last is the latest,
// in IsMember and GetMembers alike.
//
// Thread safety: every operation may be called from any number of threads;
// nothing is locked. Two overlapping republications of a list each compute
// it from the stored history, so the last one written is complete as of
// when it was computed. A Reader belongs to one thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "nostr/groups.hpp"
#include "pylon/config/config.hpp"

namespace pylon {

class EventStore;
class ManagementStore;

// Refusals of CheckWrite, sent to the client unchanged.
inline constexpr std::string_view kGroupsDisabled = "invalid: groups are not enabled";
inline constexpr std::string_view kGroupMetadataDirect =
    "invalid: group metadata cannot be set directly";
inline constexpr std::string_view kGroupExists = "invalid: that group already exists";

// How much of a group id, which a client wrote, a log line shows.
inline constexpr size_t kLoggedGroupBytes = 64;
inline constexpr std::string_view kGroupNotFound = "invalid: group not found";
inline constexpr std::string_view kGroupNotManager =
    "restricted: you are not authorized to manage groups";
inline constexpr std::string_view kGroupAlreadyMember = "duplicate: already a member";
inline constexpr std::string_view kGroupNotMember = "duplicate: not currently a member";
inline constexpr std::string_view kGroupClosed = "restricted: you are not a member of that group";
// The tenant's policy refuses an event that names more than one group.
inline constexpr std::string_view kGroupSeveral = "invalid: an event may name only one group";

// The group id of an event: the first "d" value of the four group state
// kinds, the first "h" value of every other event; "" when none.
inline std::string GetGroupIDFromEvent(const nostr::Event& event) {
  return std::string(nostr::groups::GetGroupIDFromEvent(event));
}

// Two of the event's "h" tags (of two or more elements) name different
// groups.
bool NamesSeveralGroups(const nostr::Event& event);

class GroupStore {
 public:
  GroupStore(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
             std::shared_ptr<ManagementStore> management);

  // Group state, moderation, join and leave kinds, and events with a group
  // id. Neither whether groups are enabled nor whether the group exists
  // counts.
  bool IsGroupEvent(const nostr::Event& event) const;
  // IsGroupEvent for a row read without its event: its kind and its group
  // id as the event store reads it.
  bool IsGroupRow(nostr::Kind kind, std::string_view groupID) const;

  // The newest stored metadata event (39000) of the group; nullopt when
  // there is none (the group does not exist) or it cannot be read.
  std::optional<nostr::Event> GetMetadata(std::string_view id) const;
  // The key may manage, is the owner or the relay itself, or is a member.
  bool HasAccess(std::string_view id, const nostr::PubKey& key) const;
  // The latest put-user or remove-user naming the key is a put-user.
  bool IsMember(std::string_view id, const nostr::PubKey& key) const;
  // The keys that the membership history leaves in the group, each once, in
  // no particular order. "p" values that are not keys are skipped.
  std::vector<nostr::PubKey> GetMembers(std::string_view id) const;

  // Whether a client (or push subscriber) with this key may see the stored
  // group event: groups enabled, the group exists, and for a hidden group
  // the key has access; then metadata and delete-group events are
  // readable, and the rest too unless the group is private and the key has
  // no access.
  bool CanRead(const nostr::PubKey& key, const nostr::Event& event) const;
  // Whether the event may be written: Accept, or the refusal (the first
  // failing check, in the order of the k... texts above as CheckWrite's
  // body lists them). The author is the event's pubkey. A hidden group the
  // author has no access to counts as missing for every check, so that
  // each answer is the one a group that does not exist gets.
  hearth::Verdict CheckWrite(const nostr::Event& event) const;

  // CanRead for many events, as one query answer or one broadcast asks:
  // each group's metadata is looked up once per Reader, and each key's
  // access to it once, not once per event. Answers as CanRead does for
  // state that does not change while the Reader lives.
  class Reader {
   public:
    explicit Reader(const GroupStore& store);
    bool CanRead(const nostr::PubKey& key, const nostr::Event& event);
    // The same for a row read without its event.
    bool CanReadRow(const nostr::PubKey& key, nostr::Kind kind, std::string_view groupID);

   private:
    struct Group {
      bool found = false;
      nostr::groups::Flags flags;
      std::unordered_map<nostr::PubKey, bool> access;  // by key, as asked
    };
    bool canRead(const nostr::PubKey& key, nostr::Kind kind, std::string_view id);
    Group& group(std::string_view id);
    bool hasAccess(const nostr::PubKey& key, std::string_view id, Group& g);

    const GroupStore& store_;
    std::unordered_map<nostr::PubKey, bool> privileged_;  // CanManage or IsAdmin
    std::unordered_map<std::string, Group> groups_;
  };

  // Group state upkeep after group events are stored. Each signs with the
  // tenant's key, stores and broadcasts one event; signing and storing
  // errors are returned.

  // Put-user (9000) or remove-user (9001) of the key, [["p", key], ["h",
  // id]], now, or one second after the key's latest change in the group
  // when that is now or later (so that the new change is a new event, and
  // the latest). The current membership is not looked at otherwise.
  base::Status AddMember(std::string_view id, const nostr::PubKey& key);
  base::Status RemoveMember(std::string_view id, const nostr::PubKey& key);
  // Members (39002): ["-"], ["d", id], ["p", key] per member; now.
  base::Status UpdateMembersList(std::string_view id);
  // Metadata (39000) from a create-group or edit-metadata event: its tags
  // with "h" turned into "d", its created_at (so an edit older than the
  // stored metadata loses to it).
  base::Status UpdateMetadata(const nostr::Event& event);
  // Administrators (39001): ["-"], ["d", id], ["p", key] per GetAdmins key
  // in its order; now.
  base::Status UpdateAdminsList(std::string_view id);
  // Deletes the group's state events and every event with its "h" tag,
  // except delete-group events. Errors are ignored.
  void DeleteGroup(std::string_view id);

 private:
  base::Status signAndStore(nostr::Event& event);
  // The newest put-user or remove-user of the group naming the key.
  std::optional<nostr::Event> latestChange(std::string_view id, const nostr::PubKey& key) const;
  base::Status writeChange(nostr::Kind kind, std::string_view id, const nostr::PubKey& key);
  bool privileged(const nostr::PubKey& key) const;

  std::shared_ptr<const Config> config_;
  std::shared_ptr<EventStore> events_;
  std::shared_ptr<ManagementStore> management_;
};

}  // namespace pylon

#include "pylon/groups/groups.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/members/management.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

using testing::makeEvent;
using testing::secret;

using testing::hex;
using testing::key;

// Who is who on the fixture's tenant.
constexpr int kSelf = 7;  // the tenant's own secret
constexpr int kOwner = 100;
constexpr int kManager = 2;   // holds a role with can_manage
constexpr int kInGroup = 3;   // put into every group
constexpr int kOutside = 4;   // a tenant member in no group
constexpr int kStranger = 5;  // not even a tenant member; groups do not ask

class GroupsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    configure(true);
  }

  void configure(bool enabled, bool autoJoin = false) {
    std::ofstream(dir_ + "/tenant.toml")
        << "host = \"relay.test\"\nschema = \"test\"\nsecret = \"" << testing::kTenantSecret
        << "\"\n[info]\npubkey = \"" << hex(kOwner)
        << "\"\n[groups]\nenabled = " << (enabled ? "true" : "false")
        << "\nauto_join = " << (autoJoin ? "true" : "false") << "\n[roles.mods]\npubkeys = [\""
        << hex(kManager) << "\"]\ncan_manage = true\n";
    auto config = LoadConfig(dir_, "tenant.toml");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    config_ = std::make_shared<Config>(std::move(*config));
    // The stores share the fixture's event store without owning it.
    std::shared_ptr<EventStore> events(&store(), [](EventStore*) {});
    mgmt_ = std::make_shared<ManagementStore>(config_, events);
    groups_ = std::make_unique<GroupStore>(config_, events, mgmt_);
  }

  GroupStore& g() { return *groups_; }
  void ok(const base::Status& st) { ASSERT_TRUE(st.has_value()) << st.error().Text(); }

  // A group made as a create-group event stored by the manager makes it.
  nostr::Event create(const std::string& id, nostr::Tags flags = {},
                      nostr::Timestamp at = nostr::Now()) {
    nostr::Tags tags{{"h", id}, {"name", id}};
    tags.insert(tags.end(), flags.begin(), flags.end());
    nostr::Event e = makeEvent(kManager, nostr::KindSimpleGroupCreateGroup, at, tags);
    save(e);
    ok(g().UpdateMetadata(e));
    return e;
  }
  nostr::Event put(int who, const std::string& id, nostr::Timestamp at,
                   nostr::Kind kind = nostr::KindSimpleGroupPutUser) {
    nostr::Event e = makeEvent(kManager, kind, at, {{"p", hex(who)}, {"h", id}});
    save(e);
    return e;
  }
  nostr::Event message(int author, const std::string& id, nostr::Kind kind = 9) {
    return makeEvent(author, kind, nostr::Now(), {{"h", id}}, "hi");
  }
  std::vector<nostr::Event> ofKind(nostr::Kind kind) {
    nostr::Filter f;
    f.kinds = std::vector<nostr::Kind>{kind};
    return query(f);
  }
  std::vector<nostr::PubKey> sorted(std::vector<nostr::PubKey> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Four groups, each with kInGroup as a member.
  void fourGroups() {
    create("open");
    create("closed", {{"closed"}});
    create("private", {{"private"}});
    create("hidden", {{"hidden"}, {"private"}});
    for (const char* id : {"open", "closed", "private", "hidden"}) put(kInGroup, id, 10);
  }

  std::shared_ptr<ManagementStore> mgmt_;
  std::unique_ptr<GroupStore> groups_;
};

TEST_F(GroupsTest, CheckWriteRefusesInOrder) {
  fourGroups();
  struct Case {
    const char* what;
    int author;
    nostr::Kind kind;
    nostr::Tags tags;
    std::string_view want;  // "" for accepted
  } cases[] = {
      {"state from the owner", kOwner, 39002, {{"d", "open"}}, kGroupMetadataDirect},
      {"roles", kSelf, 39003, {{"d", "open"}}, kGroupMetadataDirect},
      {"create existing", kManager, 9007, {{"h", "open"}}, kGroupExists},
      {"create existing, by a member", kOutside, 9007, {{"h", "open"}}, kGroupExists},
      {"create new, by a member", kOutside, 9007, {{"h", "new"}}, kGroupNotManager},
      {"create new", kManager, 9007, {{"h", "new"}}, ""},
      {"message to no group", kOwner, 9, {{"h", "nope"}}, kGroupNotFound},
      {"join no group", kOutside, 9021, {{"h", "nope"}}, kGroupNotFound},
      {"moderation without an h", kManager, 9000, {{"p", hex(4)}}, kGroupNotFound},
      {"put-user by a member", kInGroup, 9000, {{"h", "open"}, {"p", hex(4)}}, kGroupNotManager},
      {"put-user by the manager", kManager, 9000, {{"h", "hidden"}, {"p", hex(4)}}, ""},
      {"join hidden", kOutside, 9021, {{"h", "hidden"}}, kGroupNotFound},
      {"message hidden", kOutside, 9, {{"h", "hidden"}}, kGroupNotFound},
      {"message hidden, member", kInGroup, 9, {{"h", "hidden"}}, ""},
      {"join closed", kOutside, 9021, {{"h", "closed"}}, ""},
      {"join again", kInGroup, 9021, {{"h", "open"}}, kGroupAlreadyMember},
      {"leave not joined", kOutside, 9022, {{"h", "open"}}, kGroupNotMember},
      {"owner leaves, never joined", kOwner, 9022, {{"h", "open"}}, kGroupNotMember},
      {"leave", kInGroup, 9022, {{"h", "closed"}}, ""},
      {"message closed", kOutside, 9, {{"h", "closed"}}, kGroupClosed},
      {"message closed, stranger", kStranger, 1, {{"h", "closed"}}, kGroupClosed},
      {"message closed, member", kInGroup, 9, {{"h", "closed"}}, ""},
      {"message closed, owner", kOwner, 9, {{"h", "closed"}}, ""},
      {"message closed, manager", kManager, 11, {{"h", "closed"}}, ""},
      {"message private, non-member", kOutside, 9, {{"h", "private"}}, ""},
      {"message open", kOutside, 9, {{"h", "open"}}, ""},
  };
  for (const Case& c : cases) {
    hearth::Verdict v = g().CheckWrite(makeEvent(c.author, c.kind, nostr::Now(), c.tags));
    EXPECT_EQ(v.reject, !c.want.empty()) << c.what;
    EXPECT_EQ(v.message, c.want) << c.what;
  }

  configure(false);
  hearth::Verdict v = g().CheckWrite(message(kOwner, "open"));
  EXPECT_TRUE(v.reject);
  EXPECT_EQ(v.message, kGroupsDisabled);
}

// A hidden group is no group at all to a key without access: every kind
// it writes gets what the same write to a missing group gets, whatever
// check comes first. Keys with access keep their answers.
TEST_F(GroupsTest, AHiddenGroupIsMissingToKeysWithoutAccess) {
  fourGroups();
  create("hidden-closed", {{"hidden"}, {"closed"}});
  const nostr::Kind kinds[] = {1, 9, 9000, 9001, 9002, 9005, 9007, 9008, 9009, 9021, 9022};
  for (const char* hidden : {"hidden", "hidden-closed"}) {
    for (int author : {kOutside, kStranger}) {
      for (nostr::Kind kind : kinds) {
        auto answer = [&](const char* group) {
          return g().CheckWrite(
              makeEvent(author, kind, nostr::Now(), {{"h", group}, {"p", hex(4)}}));
        };
        const hearth::Verdict missing = answer("missing");
        EXPECT_TRUE(missing.reject) << kind;
        const hearth::Verdict v = answer(hidden);
        EXPECT_EQ(v.reject, missing.reject) << hidden << " " << author << " " << kind;
        EXPECT_EQ(v.message, missing.message) << hidden << " " << author << " " << kind;
      }
    }
  }
  struct Case {
    int author;
    nostr::Kind kind;
    std::string_view want;
  } withAccess[] = {
      {kManager, 9007, kGroupExists},
      {kInGroup, 9007, kGroupExists},
      {kInGroup, 9000, kGroupNotManager},
      {kInGroup, 9021, kGroupAlreadyMember},
      {kOwner, 9022, kGroupNotMember},
      {kOwner, 9, ""},
      {kInGroup, 9022, ""},
  };
  for (const Case& c : withAccess) {
    hearth::Verdict v =
        g().CheckWrite(makeEvent(c.author, c.kind, nostr::Now(), {{"h", "hidden"}, {"p", hex(4)}}));
    EXPECT_EQ(v.message, c.want) << c.author << " " << c.kind;
  }
}

TEST(NamesSeveralGroups, TwoDifferentValuesOfHTags) {
  struct Case {
    nostr::Tags tags;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"h", "a"}}, false},
      {{{"h", "a"}, {"h", "a"}}, false},
      {{{"h", "a"}, {"h", "a", "relay"}}, false},
      {{{"h", "a"}, {"h"}}, false},
      {{{"h", "a"}, {"d", "b"}, {"t", "c"}}, false},
      {{{"h", "a"}, {"h", "b"}}, true},
      {{{"h", ""}, {"h", "b"}}, true},
      {{{"h", "a"}, {"p", "x"}, {"h", "a"}, {"h", "c"}}, true},
  };
  for (const Case& c : cases) {
    nostr::Event e;
    e.kind = 9;
    e.tags = c.tags;
    EXPECT_EQ(NamesSeveralGroups(e), c.want) << c.tags.size();
  }
}

TEST_F(GroupsTest, IsGroupEvent) {
  struct Case {
    nostr::Kind kind;
    nostr::Tags tags;
    bool want;
  } cases[] = {
      {1, {{"h", "g"}}, true},  {1, {{"h"}}, false},         {1, {{"h", ""}}, false},
      {9021, {}, true},         {39003, {}, true},           {9009, {}, true},
      {1, {{"d", "g"}}, false}, {39000, {{"h", "g"}}, true}, {10009, {{"group", "g"}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(g().IsGroupEvent(makeEvent(1, c.kind, 1, c.tags)), c.want) << c.kind;
}

// Who reads what: the flags of each group against each kind of reader.
TEST_F(GroupsTest, CanReadByFlagAndReader) {
  fourGroups();
  const std::vector<nostr::Kind> kinds = {9, 39000, 39001, 39002, 9008};
  struct Case {
    const char* group;
    int reader;
    std::vector<bool> want;  // per kind above
  } cases[] = {
      {"open", kOutside, {true, true, true, true, true}},
      {"closed", kStranger, {true, true, true, true, true}},
      {"private", kOutside, {false, true, false, false, true}},
      {"private", kInGroup, {true, true, true, true, true}},
      {"private", kOwner, {true, true, true, true, true}},
      {"private", kSelf, {true, true, true, true, true}},
      {"private", kManager, {true, true, true, true, true}},
      {"hidden", kOutside, {false, false, false, false, false}},
      {"hidden", kInGroup, {true, true, true, true, true}},
      {"hidden", kOwner, {true, true, true, true, true}},
      {"missing", kOwner, {false, false, false, false, false}},
  };
  // One Reader for every case: what it remembers of one key or group must
  // not answer for another.
  GroupStore::Reader reader(g());
  for (const Case& c : cases) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      nostr::Tags tags{{nostr::groups::IsMetadataKind(kinds[i]) ? "d" : "h", c.group}};
      nostr::Event e = makeEvent(kManager, kinds[i], 1, tags);
      EXPECT_EQ(g().CanRead(key(c.reader), e), c.want[i])
          << c.group << " " << c.reader << " " << kinds[i];
      EXPECT_EQ(reader.CanRead(key(c.reader), e), c.want[i])
          << c.group << " " << c.reader << " " << kinds[i];
    }
  }

  configure(false);
  EXPECT_FALSE(g().CanRead(key(kOwner), message(kOwner, "open")));
}

// The id-only read of reconciliation must answer as the event forms do, for
// every stored event, tricky group tags included.
TEST_F(GroupsTest, RowsAnswerAsTheirEvents) {
  fourGroups();
  const nostr::Tags tagSets[] = {
      {{"h", "private"}},
      {{"h"}, {"h", "private"}},
      {{"h", ""}, {"h", "private"}},
      {{"h", "open"}, {"h", "private"}},
      {{"h", "private"}, {"h", "open"}},
      {{"d", "private"}, {"h", "open"}},
      {{"d", "open"}, {"h", "private"}},
      {{"x", "y"}},
      {},
  };
  int n = 0;
  for (nostr::Kind kind : {1, 9, 9008, 9021, 39000, 39001, 39002})
    for (const nostr::Tags& tags : tagSets) save(makeEvent(kOutside, kind, 1000 + n++, tags));

  std::vector<EventStore::IDRow> rows;
  store().QueryIDs(nostr::Filter{}, 0, [&](const EventStore::IDRow& r) {
    rows.push_back(r);
    return true;
  });
  std::vector<nostr::Event> events = query(nostr::Filter{});
  ASSERT_EQ(rows.size(), events.size());
  std::map<nostr::ID, nostr::Event> byID;
  for (const auto& e : events) byID[e.id] = e;
  GroupStore::Reader r(g());
  for (int reader : {kOutside, kInGroup, kOwner}) {
    for (const auto& row : rows) {
      const nostr::Event& e = byID.at(row.id);
      const std::string what = nostr::MarshalJSON(e);
      EXPECT_EQ(row.groupID, GetGroupIDFromEvent(e)) << what;
      EXPECT_EQ(g().IsGroupRow(row.kind, row.groupID), g().IsGroupEvent(e)) << what;
      EXPECT_EQ(r.CanReadRow(key(reader), row.kind, row.groupID), g().CanRead(key(reader), e))
          << reader << " " << what;
    }
  }
}

TEST_F(GroupsTest, MembershipIsTheLatestChange) {
  create("g");
  EXPECT_FALSE(g().IsMember("g", key(1)));
  put(1, "g", 10);
  EXPECT_TRUE(g().IsMember("g", key(1)));
  put(1, "g", 20, nostr::KindSimpleGroupRemoveUser);
  EXPECT_FALSE(g().IsMember("g", key(1)));
  put(1, "g", 30);
  EXPECT_TRUE(g().IsMember("g", key(1)));
  // An older removal stored later does not undo the newer put.
  put(1, "g", 25, nostr::KindSimpleGroupRemoveUser);
  EXPECT_TRUE(g().IsMember("g", key(1)));
  EXPECT_FALSE(g().IsMember("other", key(1)));

  // One event for two keys, then one removed.
  nostr::Event both = makeEvent(kManager, nostr::KindSimpleGroupPutUser, 40,
                                {{"h", "g"}, {"p", hex(2)}, {"p", "nonsense"}, {"p", hex(3)}});
  save(both);
  put(2, "g", 50, nostr::KindSimpleGroupRemoveUser);
  // A put-user naming no valid key changes nobody.
  save(makeEvent(kManager, nostr::KindSimpleGroupPutUser, 60,
                 {{"h", "g"}, {"p", hex(2).substr(1)}, {"p"}}));
  EXPECT_EQ(sorted(g().GetMembers("g")), sorted({key(1), key(3)}));
  EXPECT_FALSE(g().IsMember("g", key(2)));
  EXPECT_TRUE(g().IsMember("g", key(3)));
}

// Join, leave and join again within one second: the change stored last
// counts, whichever id sorts first.
TEST_F(GroupsTest, EqualTimesGoByStorageOrder) {
  create("g");
  for (int round = 0; round < 6; ++round) {
    const bool putLast = round % 2 == 0;
    const nostr::Timestamp at = 100 + round;
    put(round + 10, "g", at,
        putLast ? nostr::KindSimpleGroupRemoveUser : nostr::KindSimpleGroupPutUser);
    put(round + 10, "g", at,
        putLast ? nostr::KindSimpleGroupPutUser : nostr::KindSimpleGroupRemoveUser);
    EXPECT_EQ(g().IsMember("g", key(round + 10)), putLast) << round;
    const auto members = g().GetMembers("g");
    EXPECT_EQ(std::count(members.begin(), members.end(), key(round + 10)), putLast ? 1 : 0)
        << round;
  }
}

// The tenant's own changes: join, leave and join again within a second
// each take effect (the second join must not be the first one's event
// again, which would be a stored duplicate), and a leave takes effect after
// a put-user dated ahead.
TEST_F(GroupsTest, OwnChangesAlwaysBecomeTheLatest) {
  create("g");
  for (int round = 0; round < 2; ++round) {
    ok(g().AddMember("g", key(1)));
    EXPECT_TRUE(g().IsMember("g", key(1))) << round;
    ok(g().RemoveMember("g", key(1)));
    EXPECT_FALSE(g().IsMember("g", key(1))) << round;
  }
  ok(g().AddMember("g", key(1)));
  EXPECT_TRUE(g().IsMember("g", key(1)));
  EXPECT_EQ(g().GetMembers("g"), std::vector<nostr::PubKey>{key(1)});
  EXPECT_EQ(ofKind(9000).size() + ofKind(9001).size(), 5u);

  const nostr::Timestamp ahead = nostr::Now() + 3600;
  put(2, "g", ahead);
  ok(g().RemoveMember("g", key(2)));
  EXPECT_FALSE(g().IsMember("g", key(2)));
  EXPECT_EQ(ofKind(9001).front().createdAt, ahead + 1);
  // Far behind the latest change, the time is now.
  const nostr::Timestamp before = nostr::Now();
  ok(g().AddMember("g", key(3)));
  nostr::Filter f;
  f.tags["p"] = {hex(3)};
  auto third = query(f);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_GE(third[0].createdAt, before);
  EXPECT_LE(third[0].createdAt, nostr::Now());
}

TEST_F(GroupsTest, StateEventsSignedByTheTenant) {
  nostr::Event made = makeEvent(kManager, nostr::KindSimpleGroupCreateGroup, 1234,
                                {{"h", "g"}, {"name", "N"}, {"private"}, {"h", "g2", "x"}});
  broadcasts_.clear();
  ok(g().UpdateMetadata(made));
  auto meta = g().GetMetadata("g");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->kind, 39000);
  EXPECT_EQ(meta->tags, (nostr::Tags{{"d", "g"}, {"name", "N"}, {"private"}, {"d", "g2"}}));
  EXPECT_EQ(meta->createdAt, 1234);
  EXPECT_EQ(meta->content, "");
  EXPECT_EQ(meta->pubkey, key(kSelf));
  EXPECT_TRUE(nostr::VerifySignature(*meta));
  ASSERT_EQ(broadcasts_.size(), 1u);
  EXPECT_EQ(broadcasts_[0], *meta);

  // An edit dated before the stored metadata loses to it, without an error.
  ok(g().UpdateMetadata(
      makeEvent(kManager, nostr::KindSimpleGroupEditMetadata, 1000, {{"h", "g"}})));
  EXPECT_EQ(g().GetMetadata("g")->createdAt, 1234);
  // A later one replaces it, flags it does not repeat gone.
  ok(g().UpdateMetadata(
      makeEvent(kManager, nostr::KindSimpleGroupEditMetadata, 2000, {{"h", "g"}, {"closed"}})));
  EXPECT_EQ(g().GetMetadata("g")->tags, (nostr::Tags{{"d", "g"}, {"closed"}}));

  ok(g().UpdateAdminsList("g"));
  auto admins = ofKind(39001);
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].tags,
            (nostr::Tags{
                {"-"}, {"d", "g"}, {"p", hex(kOwner)}, {"p", hex(kSelf)}, {"p", hex(kManager)}}));
  EXPECT_EQ(admins[0].pubkey, key(kSelf));

  ok(g().AddMember("g", key(1)));
  ok(g().AddMember("g", key(2)));
  ok(g().RemoveMember("g", key(1)));
  auto changes = ofKind(9001);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].tags, (nostr::Tags{{"p", hex(1)}, {"h", "g"}}));
  EXPECT_EQ(changes[0].pubkey, key(kSelf));
  EXPECT_EQ(changes[0].content, "");
  ok(g().UpdateMembersList("g"));
  auto members = ofKind(39002);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].tags, (nostr::Tags{{"-"}, {"d", "g"}, {"p", hex(2)}}));
  // Republished: one version stays.
  ok(g().UpdateMembersList("g"));
  EXPECT_EQ(ofKind(39002).size(), 1u);
}

TEST_F(GroupsTest, DeleteGroupKeepsOnlyDeleteGroupEvents) {
  nostr::Event earlier = makeEvent(kManager, nostr::KindSimpleGroupDeleteGroup, 5, {{"h", "g"}});
  save(earlier);
  create("g", {{"private"}});
  create("other");
  put(1, "g", 10);
  ok(g().UpdateMembersList("g"));
  ok(g().UpdateAdminsList("g"));
  ok(g().UpdateMembersList("other"));
  save(message(1, "g"));
  save(makeEvent(1, 1, 20, {{"h", "g"}}));
  nostr::Event kept = message(1, "other");
  save(kept);
  nostr::Event last = makeEvent(kManager, nostr::KindSimpleGroupDeleteGroup, 30, {{"h", "g"}});
  save(last);

  g().DeleteGroup("g");
  EXPECT_FALSE(g().GetMetadata("g").has_value());
  EXPECT_FALSE(g().IsMember("g", key(1)));
  nostr::Filter f;
  f.tags["h"] = {"g"};
  EXPECT_EQ(testing::ids(query(f)), (std::vector<nostr::ID>{last.id, earlier.id}));
  f.tags.clear();
  f.tags["d"] = {"g"};
  EXPECT_TRUE(query(f).empty());
  // The other group is untouched.
  EXPECT_TRUE(g().GetMetadata("other").has_value());
  EXPECT_EQ(ofKind(39002).size(), 1u);
  f.tags.clear();
  f.tags["h"] = {"other"};
  EXPECT_EQ(testing::ids(query(f)).size(), 2u) << "create-group and message";
  // The id is free again.
  EXPECT_FALSE(
      g().CheckWrite(makeEvent(kManager, nostr::KindSimpleGroupCreateGroup, 40, {{"h", "g"}}))
          .reject);
}

}  // namespace
}  // namespace pylon

#include "pylon/policy/policy.hpp"

#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/kinds/kinds.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

using testing::hex;
using testing::key;
using testing::makeEvent;

// Who is who on the fixture's tenant.
constexpr int kOwner = 100;
constexpr int kManager = 2;   // holds a role with can_manage
constexpr int kInGroup = 3;   // a member put into every group
constexpr int kOutside = 4;   // a member in no group
constexpr int kStranger = 5;  // no member
constexpr int kBanned = 6;
constexpr int kNobody = 0;  // no login

class PolicyTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storeOptions_ = {.watchedKinds = {kListKinds.begin(), kListKinds.end()},
                     .reservedKind = kKindAppData,
                     .reservedPrefix = std::string(kAppDataPrefix)};
    std::ofstream(dir_ + "/tenant.toml")
        << "host = \"relay.test\"\nschema = \"test\"\nsecret = \"" << testing::kTenantSecret
        << "\"\n[info]\npubkey = \"" << hex(kOwner)
        << "\"\n[groups]\nenabled = true\n[push]\nenabled = true\n[roles.mods]\npubkeys = [\""
        << hex(kManager) << "\"]\ncan_manage = true\n";
    auto config = LoadConfig(dir_, "tenant.toml");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    config_ = std::make_shared<Config>(std::move(*config));
    // The stores share the fixture's event store without owning it.
    std::shared_ptr<EventStore> events(&store(), [](EventStore*) {});
    members_ = std::make_shared<ManagementStore>(config_, events);
    groups_ = std::make_shared<GroupStore>(config_, events, members_);
    push_ = std::make_shared<PushManager>(config_, events);
    policy_ = std::make_unique<Policy>(config_, *members_, *groups_, *push_);
    for (int k : {kOwner, kManager, kInGroup, kOutside, kBanned})
      ASSERT_TRUE(members_->AddMember(key(k)).has_value());
    ASSERT_TRUE(members_->BanPubkey(key(kBanned), "spam").has_value());
  }

  void group(const std::string& id, nostr::Tags flags) {
    nostr::Tags tags{{"h", id}};
    tags.insert(tags.end(), flags.begin(), flags.end());
    nostr::Event create = makeEvent(kManager, 9007, nostr::Now(), tags);
    save(create);
    ASSERT_TRUE(groups_->UpdateMetadata(create).has_value());
    save(makeEvent(kManager, 9000, nostr::Now(), {{"p", hex(kInGroup)}, {"h", id}}));
  }

  hearth::Verdict write(int login, const nostr::Event& event, std::string_view address = "a") {
    Sender sender{.address = address};
    if (login != kNobody) sender.login = key(login);
    return policy_->CheckWrite(sender, event);
  }

  std::shared_ptr<ManagementStore> members_;
  std::shared_ptr<GroupStore> groups_;
  std::shared_ptr<PushManager> push_;
  std::unique_ptr<Policy> policy_;
};

nostr::Event toMember(nostr::Kind kind, int author, nostr::Tags more = {}) {
  nostr::Tags tags{{"p", hex(kOutside)}};
  tags.insert(tags.end(), more.begin(), more.end());
  return makeEvent(author, kind, nostr::Now(), tags, "sealed");
}

nostr::Event pushSubscription(int author, std::string content = "") {
  return makeEvent(author, kKindPushSubscription, nostr::Now(),
                   {{"d", "phone"},
                    {"relay", "wss://relay.test/"},
                    {"filter", "{\"kinds\":[1]}"},
                    {"callback", "https://push.example/cb"}},
                   std::move(content));
}

TEST_F(PolicyTest, WritesAreDecidedInOrder) {
  group("shut", {{"closed"}});
  struct Case {
    const char* what;
    int login;
    nostr::Event event;
    std::string_view want;  // "" for accepted
  };
  const nostr::Event note = makeEvent(kOutside, 1, nostr::Now(), {});
  const Case cases[] = {
      {"a member's note", kOutside, note, ""},
      {"no login", kNobody, note, kAuthRequired},
      {"someone else's note", kInGroup, note, kNotTheAuthor},
      {"a stranger's note", kStranger, makeEvent(kStranger, 1, nostr::Now(), {}), kNotAMember},
      {"a banned author", kBanned, makeEvent(kBanned, 1, nostr::Now(), {}), kJoinBanned},
      {"a banned author's gift wrap", kNobody, toMember(1059, kBanned), kJoinBanned},
      {"a gift wrap under a banned login", kBanned, toMember(1059, kStranger), kJoinBanned},
      {"a stranger's gift wrap to a member", kNobody, toMember(1059, kStranger), ""},
      {"a stranger's zap to a member", kStranger, toMember(9735, kStranger), ""},
      {"a gift wrap to a stranger", kNobody,
       makeEvent(kStranger, 1059, nostr::Now(), {{"p", hex(kStranger)}}), kAuthRequired},
      {"a gift wrap into a closed group", kStranger, toMember(1059, kStranger, {{"h", "shut"}}),
       kNotAMember},
      {"two groups", kOutside,
       makeEvent(kOutside, 9, nostr::Now(), {{"h", "shut"}, {"h", "other"}}), kGroupSeveral},
      {"the members list", kOwner, makeEvent(kOwner, kKindRelayMembersList, nostr::Now(), {}),
       kKindNotAccepted},
      {"the relay's data", kOwner,
       makeEvent(kOwner, kKindAppData, nostr::Now(), {{"d", "pylon/banned_events"}}),
       kKindNotAccepted},
      {"other application data", kOwner,
       makeEvent(kOwner, kKindAppData, nostr::Now(), {{"d", "my/settings"}}), ""},
      {"a closed group's message", kOutside, makeEvent(kOutside, 9, nostr::Now(), {{"h", "shut"}}),
       kGroupClosed},
      {"a stranger's join request without a code", kStranger,
       makeEvent(kStranger, kKindJoinRequest, nostr::Now(), {}), kJoinNoClaim},
      {"a stranger's push subscription", kStranger, pushSubscription(kStranger), ""},
      {"a stranger's oversized push subscription", kStranger,
       pushSubscription(kStranger, std::string(kOutsiderMaxEventBytes, 'x')), OutsiderTooLarge()},
      {"a member's oversized push subscription", kOutside,
       pushSubscription(kOutside, std::string(kOutsiderMaxEventBytes, 'x')), ""},
  };
  for (const Case& c : cases) {
    hearth::Verdict v = write(c.login, c.event);
    EXPECT_EQ(v.message, c.want) << c.what;
    EXPECT_EQ(v.reject, !c.want.empty()) << c.what;
  }
}

TEST_F(PolicyTest, OutsidersShareOneBucketPerAddress) {
  // Ten at once, then refused, while another address and a member's login
  // go on.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(write(kNobody, toMember(1059, kStranger), "x").reject);
  EXPECT_EQ(write(kNobody, toMember(1059, kStranger), "x").message, kOutsiderRateLimited);
  EXPECT_EQ(write(kStranger, pushSubscription(kStranger), "x").message, kOutsiderRateLimited);
  EXPECT_FALSE(write(kNobody, toMember(1059, kStranger), "y").reject);
  EXPECT_FALSE(write(kOutside, toMember(1059, kStranger), "x").reject);
}

TEST_F(PolicyTest, ReadersAreMembers) {
  EXPECT_EQ(policy_->CheckReader(std::nullopt).message, kAuthRequired);
  EXPECT_EQ(policy_->CheckReader(key(kStranger)).message, kNotAMember);
  EXPECT_EQ(policy_->CheckReader(key(kBanned)).message, kNotAMember);
  EXPECT_FALSE(policy_->CheckReader(key(kOutside)).reject);
  EXPECT_EQ(policy_->CheckReading(key(kBanned)).message, kMembershipEnded);
  EXPECT_EQ(policy_->CheckReading(std::nullopt).message, kMembershipEnded);
  EXPECT_FALSE(policy_->CheckReading(key(kOutside)).reject);
}

// What a reader may be given, stored or live; the row form answers the
// same for every row.
TEST_F(PolicyTest, TheReadRuleOverEventsAndRows) {
  group("open", {});
  group("private", {{"private"}});
  group("veil", {{"hidden"}, {"private"}});
  struct Case {
    const char* what;
    nostr::Event event;
    bool member;   // kOutside may read it
    bool inGroup;  // kInGroup may read it
    bool live;     // sent live at all
  };
  const Case cases[] = {
      {"a note", makeEvent(kOutside, 1, 1000, {}), true, true, true},
      {"an invitation", makeEvent(kOwner, kKindInvite, 1001, {{"claim", "x"}}), false, false,
       false},
      {"a join request", makeEvent(kStranger, kKindJoinRequest, 1002, {}), false, false, false},
      {"a leave request", makeEvent(kOutside, kKindLeaveRequest, 1003, {}), false, false, false},
      {"a push subscription", pushSubscription(kOutside), false, false, false},
      {"the relay's data", makeEvent(kOwner, kKindAppData, 1004, {{"d", "pylon/banned_pubkeys"}}),
       false, false, false},
      {"the relay's data behind another d",
       makeEvent(kOwner, kKindAppData, 1005, {{"d", "mine"}, {"d", "pylon/x"}}), false, false,
       false},
      {"other application data", makeEvent(kOwner, kKindAppData, 1006, {{"d", "mine"}}), true, true,
       true},
      {"an open group's message", makeEvent(kInGroup, 9, 1007, {{"h", "open"}}), true, true, true},
      {"a private group's message", makeEvent(kInGroup, 9, 1008, {{"h", "private"}}), false, true,
       true},
      {"a private group's metadata", makeEvent(kManager, 39000, 1009, {{"d", "private"}}), true,
       true, true},
      {"a private group's members", makeEvent(kManager, 39002, 1010, {{"d", "private"}}), false,
       true, true},
      {"a hidden group's metadata", makeEvent(kManager, 39000, 1011, {{"d", "veil"}}), false, true,
       true},
      {"a message to no group", makeEvent(kOutside, 9, 1012, {{"h", "nowhere"}}), false, false,
       true},
      {"a note in a private group", makeEvent(kInGroup, 1, 1013, {{"t", "x"}, {"h", "private"}}),
       false, true, true},
      {"a note with a bare h", makeEvent(kOutside, 1, 1014, {{"h"}}), true, true, true},
  };
  for (const Case& c : cases) {
    save(c.event);
    for (auto [reader, want] : {std::pair{kOutside, c.member}, std::pair{kInGroup, c.inGroup}}) {
      GroupStore::Reader groups(*groups_);
      EXPECT_EQ(policy_->MayRead(key(reader), c.event, groups), want) << c.what << " " << reader;
      // Read by id (from the row) and by kind and time (from the index).
      const nostr::Filter byID{.ids = std::vector<nostr::ID>{c.event.id}};
      const nostr::Filter byKind{.kinds = std::vector<nostr::Kind>{c.event.kind},
                                 .since = c.event.createdAt,
                                 .until = c.event.createdAt};
      for (const nostr::Filter& f : {byID, byKind}) {
        std::optional<bool> row;
        store().QueryIDs(f, 0, [&](const EventStore::IDRow& r) {
          if (r.id != c.event.id) return true;
          GroupStore::Reader rowGroups(*groups_);
          row = policy_->MayReadRow(key(reader), r, rowGroups);
          return false;
        });
        ASSERT_TRUE(row.has_value()) << c.what << " " << nostr::String(f);
        EXPECT_EQ(*row, want) << c.what << " as a row, " << reader << " " << nostr::String(f);
      }
    }
    EXPECT_EQ(policy_->IsBroadcast(c.event), c.live) << c.what;
  }
}

TEST_F(PolicyTest, SignaturesAreStrippedForWhoCannotManage) {
  const nostr::Event note = makeEvent(kOutside, 1, 1000, {});
  EXPECT_EQ(policy_->StripSignature(key(kOutside), note), note) << "off by default";

  std::ofstream(dir_ + "/tenant.toml", std::ios::app) << "[policy]\nstrip_signatures = true\n";
  auto config = LoadConfig(dir_, "tenant.toml");
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  Policy strips(std::make_shared<Config>(std::move(*config)), *members_, *groups_, *push_);
  EXPECT_TRUE(strips.StripSignature(key(kOutside), note).sig == nostr::Event{}.sig);
  EXPECT_EQ(strips.StripSignature(key(kOwner), note), note);
  EXPECT_EQ(strips.StripSignature(key(kManager), note), note);
}

}  // namespace
}  // namespace pylon

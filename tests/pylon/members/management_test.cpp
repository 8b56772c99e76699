#include "pylon/members/management.hpp"

#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"
#include "tests/base/log_capture.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

using testing::makeEvent;
using testing::secret;

using testing::hex;
using testing::key;

constexpr int kSelf = 7;  // the fixture's tenant secret
constexpr int kOwner = 100;

class ManagementTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storeOptions_.watchedKinds = {kListKinds.begin(), kListKinds.end()};
    configure("");
  }

  // Reloads the tenant's config with the owner and `extra` TOML appended.
  void configure(const std::string& extra) {
    std::ofstream(dir_ + "/tenant.toml")
        << "host = \"relay.test\"\nschema = \"test\"\nsecret = \"" << testing::kTenantSecret
        << "\"\n[info]\npubkey = \"" << hex(kOwner) << "\"\n"
        << extra;
    auto config = LoadConfig(dir_, "tenant.toml");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    config_ = std::make_shared<Config>(std::move(*config));
    mgmt_ = std::make_unique<ManagementStore>(config_, store());
  }

  ManagementStore& m() { return *mgmt_; }

  std::vector<nostr::Event> ofKind(nostr::Kind kind) {
    nostr::Filter f;
    f.kinds = std::vector<nostr::Kind>{kind};
    return query(f);
  }
  nostr::Event onlyOne(nostr::Kind kind) {
    auto evs = ofKind(kind);
    EXPECT_EQ(evs.size(), 1u) << "kind " << kind;
    return evs.empty() ? nostr::Event{} : evs.front();
  }
  nostr::Event bannedList(std::string_view name) {
    nostr::Filter f;
    f.kinds = std::vector<nostr::Kind>{30078};
    f.tags["d"] = {std::string(name)};
    auto evs = query(f);
    EXPECT_EQ(evs.size(), 1u) << name;
    return evs.empty() ? nostr::Event{} : evs.front();
  }
  int64_t rows() { return scalar("SELECT COUNT(*) FROM test__events"); }

  // Stores a list as the tenant would, with hand-written tags.
  nostr::Event storeOwn(nostr::Kind kind, nostr::Tags tags, nostr::Timestamp createdAt = 0) {
    nostr::Event ev;
    ev.kind = kind;
    ev.createdAt = createdAt != 0 ? createdAt : nostr::Now();
    ev.tags = std::move(tags);
    auto st = store().SignAndStoreEvent(ev, false);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return ev;
  }

  void ok(const base::Status& st) { ASSERT_TRUE(st.has_value()) << st.error().Text(); }

  std::unique_ptr<ManagementStore> mgmt_;
};

// ---- members list

TEST_F(ManagementTest, FirstAddMemberStoresNoticeThenProtectedList) {
  ok(m().AddMember(key(1)));

  nostr::Event notice = onlyOne(kKindMemberAdded);
  EXPECT_EQ(notice.tags, (nostr::Tags{{"-"}, {"p", hex(1)}}));
  EXPECT_EQ(notice.content, "");
  EXPECT_EQ(notice.pubkey, key(kSelf));
  EXPECT_TRUE(nostr::VerifySignature(notice));

  nostr::Event list = onlyOne(kKindRelayMembersList);
  EXPECT_EQ(list.tags, (nostr::Tags{{"-"}, {"member", hex(1)}}));
  EXPECT_EQ(list.content, "");
  EXPECT_EQ(list.pubkey, key(kSelf));
  EXPECT_TRUE(nostr::CheckID(list));
  EXPECT_TRUE(nostr::VerifySignature(list));

  // Both go to the live subscriptions, notice first.
  ASSERT_EQ(broadcasts_.size(), 2u);
  EXPECT_EQ(broadcasts_[0], notice);
  EXPECT_EQ(broadcasts_[1], list);
  EXPECT_TRUE(m().IsMember(key(1)));
  EXPECT_FALSE(m().IsMember(key(2)));
}

TEST_F(ManagementTest, AddingAMemberTwiceWritesNothing) {
  ok(m().AddMember(key(1)));
  nostr::Event before = onlyOne(kKindRelayMembersList);
  int64_t n = rows();
  broadcasts_.clear();
  ok(m().AddMember(key(1)));
  EXPECT_EQ(rows(), n);
  EXPECT_EQ(onlyOne(kKindRelayMembersList).id, before.id);
  EXPECT_TRUE(broadcasts_.empty());
}

// Many keys at once (a build's role keys): a notice per new key, in order
// and once each, then one list version; banned ones among them unbanned in
// one version of that list.
TEST_F(ManagementTest, AllowingManyKeysWritesEachListOnce) {
  ok(m().AddMember(key(2)));
  ok(m().AddBannedPubkey(key(3), "x"));
  ok(m().AddBannedPubkey(key(4), "y"));
  broadcasts_.clear();
  const std::vector<nostr::PubKey> keys = {key(1), key(2), key(3), key(1), key(5)};
  ok(m().AllowPubkeys(keys));
  ASSERT_EQ(broadcasts_.size(), 4u);  // notices for 1, 3 and 5, then the list
  const std::vector<std::string> noticed = {hex(1), hex(3), hex(5)};
  for (size_t i = 0; i < noticed.size(); ++i) {
    EXPECT_EQ(broadcasts_[i].kind, kKindMemberAdded);
    EXPECT_EQ(broadcasts_[i].tags, (nostr::Tags{{"-"}, {"p", noticed[i]}}));
  }
  EXPECT_EQ(
      broadcasts_[3].tags,
      (nostr::Tags{
          {"-"}, {"member", hex(2)}, {"member", hex(1)}, {"member", hex(3)}, {"member", hex(5)}}));
  EXPECT_EQ(onlyOne(kKindRelayMembersList).id, broadcasts_[3].id);
  EXPECT_EQ(m().GetBannedPubkeyItems(), (std::vector<PubKeyReason>{{key(4), "y"}}));
  // Nothing left to do: nothing written.
  const int64_t n = rows();
  broadcasts_.clear();
  ok(m().AllowPubkeys(keys));
  EXPECT_EQ(rows(), n);
  EXPECT_TRUE(broadcasts_.empty());
}

// A build with hundreds of new role keys: their notices share the
// writer's commits instead of one commit (and sync) each.
TEST_F(ManagementTest, ManyNewKeysShareCommits) {
  std::vector<nostr::PubKey> keys;
  for (int i = 1000; i < 1300; ++i) keys.push_back(key(i));
  const int before = store().db()->TEST_Batches();
  ok(m().AllowPubkeys(keys));
  EXPECT_LT(store().db()->TEST_Batches() - before, 30);
  EXPECT_EQ(ofKind(kKindMemberAdded).size(), keys.size());
  for (const nostr::PubKey& k : keys) EXPECT_TRUE(m().IsMember(k));
}

TEST_F(ManagementTest, RemoveMember) {
  ok(m().AddMember(key(1)));
  ok(m().AddMember(key(2)));
  ok(m().AddMember(key(3)));

  // Not a member: nothing written.
  int64_t n = rows();
  broadcasts_.clear();
  ok(m().RemoveMember(key(4)));
  EXPECT_EQ(rows(), n);
  EXPECT_TRUE(broadcasts_.empty());

  ok(m().RemoveMember(key(2)));
  nostr::Event notice = onlyOne(kKindMemberRemoved);
  EXPECT_EQ(notice.tags, (nostr::Tags{{"-"}, {"p", hex(2)}}));
  EXPECT_EQ(notice.pubkey, key(kSelf));
  nostr::Event list = onlyOne(kKindRelayMembersList);
  EXPECT_EQ(list.tags, (nostr::Tags{{"-"}, {"member", hex(1)}, {"member", hex(3)}}));
  ASSERT_EQ(broadcasts_.size(), 2u);
  EXPECT_EQ(broadcasts_[0], notice);
  EXPECT_EQ(broadcasts_[1], list);
  EXPECT_EQ(m().GetMembers(), (std::vector<nostr::PubKey>{key(1), key(3)}));
}

// The tenant ends the reads of removed keys from here: it is told after
// every change that took a key off the list, once the list says so.
TEST_F(ManagementTest, MembersRemovedRunsAfterEachRemovalOnly) {
  std::vector<bool> stillMember;
  m().OnMembersRemoved(
      [&] { stillMember.push_back(m().IsMember(key(1)) || m().IsMember(key(2))); });
  ok(m().AddMember(key(1)));
  ok(m().AddMember(key(2)));
  ok(m().RemoveMember(key(3)));  // no member: nothing removed
  EXPECT_TRUE(stillMember.empty());
  ok(m().RemoveMember(key(1)));
  EXPECT_EQ(stillMember, std::vector<bool>{true});  // key 2 still is
  ok(m().BanPubkey(key(2), "spam"));
  EXPECT_EQ(stillMember, (std::vector<bool>{true, false}));
  ok(m().BanPubkey(key(2), "again"));  // no member any more
  EXPECT_EQ(stillMember.size(), 2u);
}

// Every tag whose value is the key goes, whatever its name; tags without a
// value stay.
TEST_F(ManagementTest, RemoveMemberDropsEveryTagOfTheKey) {
  storeOwn(kKindRelayMembersList, {{"-"},
                                   {"member", hex(1)},
                                   {"p", hex(1)},
                                   {"member", hex(2)},
                                   {"x"},
                                   {"member", hex(1), "again"}});
  ok(m().RemoveMember(key(1)));
  EXPECT_EQ(onlyOne(kKindRelayMembersList).tags, (nostr::Tags{{"-"}, {"member", hex(2)}, {"x"}}));
}

TEST_F(ManagementTest, ReadingTheMembersList) {
  storeOwn(kKindRelayMembersList, {{"-"},
                                   {"member"},
                                   {"member", "not-a-key"},
                                   {"member", hex(1), "extra"},
                                   {"p", hex(2)},
                                   {"member", hex(3)}});
  EXPECT_EQ(m().GetMembers(), (std::vector<nostr::PubKey>{key(1), key(3)}));
  EXPECT_EQ(m().GetAllowedPubkeyItems(),
            (std::vector<PubKeyReason>{{key(1), "relay member"}, {key(3), "relay member"}}));
  struct Case {
    int who;
    bool member;
  } cases[] = {{1, true}, {2, false}, {3, true}, {4, false}};
  for (const auto& c : cases) EXPECT_EQ(m().IsMember(key(c.who)), c.member) << c.who;
}

// The checks answer from the lists as last read; every way a list can
// change is seen by the next check, also by another build of the tenant.
TEST_F(ManagementTest, ChecksSeeEveryChangeOfTheLists) {
  auto other = newStore();  // a second build's store over the same tables
  ManagementStore second(config_, *other);
  EXPECT_FALSE(second.IsMember(key(1)));
  EXPECT_FALSE(second.PubkeyIsBanned(key(2)));
  ok(m().AddMember(key(1)));
  ok(m().AddBannedPubkey(key(2), "spam"));
  ok(m().BanEvent(makeEvent(1, 1, 1).id, "x"));
  EXPECT_TRUE(second.IsMember(key(1)));
  EXPECT_TRUE(second.PubkeyIsBanned(key(2)));
  EXPECT_TRUE(second.EventIsBanned(makeEvent(1, 1, 1).id));
  ok(second.RemoveMember(key(1)));
  EXPECT_FALSE(m().IsMember(key(1)));
  // Written or deleted past the management store.
  const nostr::Event list =
      storeOwn(kKindRelayMembersList, {{"-"}, {"member", hex(3)}}, nostr::Now() + 10);
  EXPECT_TRUE(m().IsMember(key(3)));
  EXPECT_TRUE(second.IsMember(key(3)));
  ok(other->DeleteEvent(list.id));
  EXPECT_FALSE(m().IsMember(key(3)));
  EXPECT_FALSE(second.IsMember(key(3)));
}

TEST_F(ManagementTest, NoListMeansNoMembers) {
  EXPECT_FALSE(m().IsMember(key(kSelf)));
  EXPECT_TRUE(m().GetMembers().empty());
  EXPECT_TRUE(m().GetAllowedPubkeyItems().empty());
  EXPECT_EQ(rows(), 0) << "reading stores no template";
}

// As the tenant assembly does it: self, owner, role keys.
TEST_F(ManagementTest, AssembledTenantAllowsSelfAndOwner) {
  ok(m().AddBannedPubkey(key(kOwner), "oops"));
  ok(m().AllowPubkey(key(kSelf)));
  ok(m().AllowPubkey(key(kOwner)));
  EXPECT_EQ(
      m().GetAllowedPubkeyItems(),
      (std::vector<PubKeyReason>{{key(kSelf), "relay member"}, {key(kOwner), "relay member"}}));
  EXPECT_FALSE(m().PubkeyIsBanned(key(kOwner)));

  // A rebuild repeats the calls and writes nothing new.
  int64_t n = rows();
  ok(m().AllowPubkey(key(kSelf)));
  ok(m().AllowPubkey(key(kOwner)));
  EXPECT_EQ(rows(), n);
}

// Two versions in the same second: the later one replaces the earlier.
TEST_F(ManagementTest, QuickSuccessiveChangesAllTakeEffect) {
  for (int i = 1; i <= 5; ++i) ok(m().AddMember(key(i)));
  ok(m().RemoveMember(key(3)));
  EXPECT_EQ(m().GetMembers(), (std::vector<nostr::PubKey>{key(1), key(2), key(4), key(5)}));
  EXPECT_EQ(onlyOne(kKindRelayMembersList).tags.size(), 5u);
}

// A stored list dated ahead of the clock (the clock stepped back) must not
// make the next version lose the replacement and vanish without an error.
TEST_F(ManagementTest, ListDatedInTheFutureStillChanges) {
  const nostr::Timestamp later = nostr::Now() + 3600;
  storeOwn(kKindRelayMembersList, {{"-"}, {"member", hex(1)}}, later);
  storeOwn(30078, {{"d", std::string(kBannedPubkeysName)}, {"banned", hex(5), "x"}}, later);
  ok(m().AddMember(key(2)));
  ok(m().AddBannedPubkey(key(6), "y"));
  EXPECT_EQ(m().GetMembers(), (std::vector<nostr::PubKey>{key(1), key(2)}));
  EXPECT_EQ(onlyOne(kKindRelayMembersList).createdAt, later);
  EXPECT_TRUE(m().PubkeyIsBanned(key(6)));
  EXPECT_TRUE(m().PubkeyIsBanned(key(5)));
}

// ---- banned keys

TEST_F(ManagementTest, BannedPubkeys) {
  ok(m().AddBannedPubkey(key(1), "spam"));
  ok(m().AddBannedPubkey(key(2), ""));
  ok(m().AddBannedPubkey(key(1), "second reason"));  // already listed: first reason stays
  nostr::Event list = bannedList(kBannedPubkeysName);
  EXPECT_EQ(list.tags, (nostr::Tags{{"d", "pylon/banned_pubkeys"},
                                    {"banned", hex(1), "spam"},
                                    {"banned", hex(2), ""}}));
  EXPECT_EQ(list.pubkey, key(kSelf));
  EXPECT_EQ(m().GetBannedPubkeyItems(),
            (std::vector<PubKeyReason>{{key(1), "spam"}, {key(2), ""}}));
  EXPECT_TRUE(broadcasts_.empty()) << "ban lists are not broadcast";

  // Not listed: no new version.
  ok(m().RemoveBannedPubkey(key(3)));
  EXPECT_EQ(bannedList(kBannedPubkeysName).id, list.id);

  ok(m().RemoveBannedPubkey(key(1)));
  EXPECT_EQ(bannedList(kBannedPubkeysName).tags,
            (nostr::Tags{{"d", "pylon/banned_pubkeys"}, {"banned", hex(2), ""}}));
  EXPECT_FALSE(m().PubkeyIsBanned(key(1)));
  EXPECT_TRUE(m().PubkeyIsBanned(key(2)));
}

TEST_F(ManagementTest, ReadingTheBannedPubkeysList) {
  storeOwn(30078, {{"d", "pylon/banned_pubkeys"},
                   {"banned", hex(1), "spam"},
                   {"banned", hex(2)},
                   {"banned", "zz", "bad key"},
                   {"banned"},
                   {"member", hex(3)}});
  EXPECT_EQ(m().GetBannedPubkeyItems(),
            (std::vector<PubKeyReason>{{key(1), "spam"}, {key(2), ""}}));
  struct Case {
    int who;
    bool banned;
  } cases[] = {{1, true}, {2, true}, {3, false}};
  for (const auto& c : cases) EXPECT_EQ(m().PubkeyIsBanned(key(c.who)), c.banned) << c.who;
  // Only the relay's "pylon/" data counts; another name is not the list.
  storeOwn(30078, {{"d", "other/banned_pubkeys"}, {"banned", hex(3), "x"}});
  EXPECT_FALSE(m().PubkeyIsBanned(key(3)));
}

TEST_F(ManagementTest, BanPubkeyRemovesMemberBansAndDeletesTheirEvents) {
  ok(m().AddMember(key(1)));
  ok(m().AddMember(key(2)));
  auto note = makeEvent(1, 1, 1000, {}, "hello");
  auto profile = makeEvent(1, 0, 1001);
  auto article = makeEvent(1, 30023, 1002, {{"d", "a"}});
  auto other = makeEvent(2, 1, 1003);
  for (const auto& ev : {note, profile, article, other}) ok(store().StoreEvent(ev));
  broadcasts_.clear();

  ok(m().BanPubkey(key(1), "abuse"));

  EXPECT_FALSE(m().IsMember(key(1)));
  EXPECT_TRUE(m().IsMember(key(2)));
  nostr::Event removed = onlyOne(kKindMemberRemoved);
  EXPECT_EQ(removed.tags, (nostr::Tags{{"-"}, {"p", hex(1)}}));
  EXPECT_EQ(m().GetBannedPubkeyItems(), (std::vector<PubKeyReason>{{key(1), "abuse"}}));
  nostr::Filter byAuthor;
  byAuthor.authors = std::vector<nostr::PubKey>{key(1)};
  EXPECT_TRUE(query(byAuthor).empty());
  byAuthor.authors = std::vector<nostr::PubKey>{key(2)};
  EXPECT_EQ(testing::ids(query(byAuthor)), std::vector<nostr::ID>{other.id});
  // The notice and the new members list were broadcast; the ban list not.
  ASSERT_EQ(broadcasts_.size(), 2u);
  EXPECT_EQ(broadcasts_[0].kind, kKindMemberRemoved);
  EXPECT_EQ(broadcasts_[1].kind, kKindRelayMembersList);

  // A key that is not a member is banned all the same.
  ok(m().BanPubkey(key(3), "drive-by"));
  EXPECT_TRUE(m().PubkeyIsBanned(key(3)));
  EXPECT_EQ(ofKind(kKindMemberRemoved).size(), 1u);
}

// The ban stands when the key's events cannot all be deleted; the log says
// how many stayed.
TEST_F(ManagementTest, ABanWhoseDeletionsFailStandsAndIsLogged) {
  ok(m().AddMember(key(1)));
  for (const auto& ev : {makeEvent(1, 1, 1000), makeEvent(1, 1, 1001)}) ok(store().StoreEvent(ev));
  exec("CREATE TRIGGER refuse BEFORE DELETE ON test__events WHEN OLD.pubkey = '" + hex(1) +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  base::Status st;
  EXPECT_EQ(base::testing::LoggedMessages([&] { st = m().BanPubkey(key(1), "spam"); }),
            std::vector<std::string>{"Banning " + hex(1) +
                                     " on relay.test: failed to delete 2 of 2 events: refused"});
  ok(st);
  EXPECT_FALSE(m().IsMember(key(1)));
  EXPECT_TRUE(m().PubkeyIsBanned(key(1)));
}

// Banning the relay's own key would delete every list it signed, the new
// ban included.
TEST_F(ManagementTest, TheRelaysOwnKeyCannotBeBanned) {
  ok(m().AllowPubkey(key(kSelf)));
  ok(m().AddBannedPubkey(key(1), "x"));
  int64_t n = rows();
  auto st = m().BanPubkey(key(kSelf), "oops");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid: the relay's own key cannot be banned");
  EXPECT_EQ(rows(), n);
  EXPECT_TRUE(m().IsMember(key(kSelf)));
  EXPECT_FALSE(m().PubkeyIsBanned(key(kSelf)));
}

TEST_F(ManagementTest, AllowPubkeyUnbansAndAdds) {
  ok(m().BanPubkey(key(1), "spam"));
  ok(m().AllowPubkey(key(1)));
  EXPECT_TRUE(m().IsMember(key(1)));
  EXPECT_FALSE(m().PubkeyIsBanned(key(1)));
  EXPECT_EQ(bannedList(kBannedPubkeysName).tags, (nostr::Tags{{"d", "pylon/banned_pubkeys"}}));
}

// ---- banned events

TEST_F(ManagementTest, BanEventTwiceAndAllowOnce) {
  auto ev = makeEvent(1, 1, 1000);
  ok(store().StoreEvent(ev));
  ok(m().BanEvent(ev.id, "first"));
  ok(m().BanEvent(ev.id, "second"));

  nostr::Filter byId;
  byId.ids = std::vector<nostr::ID>{ev.id};
  EXPECT_TRUE(query(byId).empty()) << "the banned event is deleted";
  EXPECT_TRUE(m().EventIsBanned(ev.id));
  EXPECT_EQ(m().GetBannedEventItems(),
            (std::vector<IDReason>{{ev.id, "first"}, {ev.id, "second"}}));
  EXPECT_EQ(bannedList(kBannedEventsName).tags,
            (nostr::Tags{{"d", "pylon/banned_events"},
                         {"event", nostr::Hex(ev.id), "first"},
                         {"event", nostr::Hex(ev.id), "second"}}));

  ok(m().AllowEvent(ev.id));
  EXPECT_FALSE(m().EventIsBanned(ev.id));
  EXPECT_TRUE(m().GetBannedEventItems().empty());
  EXPECT_EQ(bannedList(kBannedEventsName).tags, (nostr::Tags{{"d", "pylon/banned_events"}}));
  EXPECT_TRUE(query(byId).empty()) << "allowing restores nothing";
  EXPECT_TRUE(broadcasts_.empty());
}

TEST_F(ManagementTest, BanEventOfAnIdNeverStored) {
  nostr::ID id = makeEvent(1, 1, 1).id;
  ok(m().BanEvent(id, ""));
  EXPECT_EQ(m().GetBannedEventItems(), (std::vector<IDReason>{{id, ""}}));
}

TEST_F(ManagementTest, AllowEventOfAnIdNeverBannedStoresTheList) {
  nostr::ID id = makeEvent(1, 1, 1).id;
  ok(m().AllowEvent(id));
  nostr::Event list = bannedList(kBannedEventsName);
  EXPECT_EQ(list.tags, (nostr::Tags{{"d", "pylon/banned_events"}}));
  EXPECT_EQ(list.pubkey, key(kSelf));
}

TEST_F(ManagementTest, ReadingTheBannedEventsList) {
  nostr::ID a = makeEvent(1, 1, 1).id, b = makeEvent(1, 1, 2).id, c = makeEvent(1, 1, 3).id;
  storeOwn(30078, {{"d", "pylon/banned_events"},
                   {"event", nostr::Hex(a), "why"},
                   {"event", "nope", "bad id"},
                   {"event", nostr::Hex(b)},
                   {"event"}});
  EXPECT_EQ(m().GetBannedEventItems(), (std::vector<IDReason>{{a, "why"}, {b, ""}}));
  EXPECT_TRUE(m().EventIsBanned(a));
  EXPECT_TRUE(m().EventIsBanned(b));
  EXPECT_FALSE(m().EventIsBanned(c));
}

// Banning a list's id would delete the list itself and every entry in it.
TEST_F(ManagementTest, TheRelaysOwnListsCannotBeBanned) {
  ok(m().AddMember(key(1)));
  ok(m().AddBannedPubkey(key(2), "x"));
  ok(m().BanEvent(makeEvent(1, 1, 1).id, "y"));
  const nostr::ID lists[] = {onlyOne(kKindRelayMembersList).id, bannedList(kBannedPubkeysName).id,
                             bannedList(kBannedEventsName).id};
  int64_t n = rows();
  for (const nostr::ID& id : lists) {
    auto st = m().BanEvent(id, "oops");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "invalid: the relay's own lists cannot be banned");
  }
  EXPECT_EQ(rows(), n);
  EXPECT_TRUE(m().IsMember(key(1)));
  EXPECT_TRUE(m().PubkeyIsBanned(key(2)));
  EXPECT_EQ(m().GetBannedEventItems().size(), 1u);
}

// ---- admins

TEST_F(ManagementTest, AdminsAreOwnerAndSelfButListIncludesManagers) {
  std::string upper = hex(6);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  configure("[roles.mods]\npubkeys = [\"" + hex(3) + "\", \"XYZ\", \"" + upper + "\", \"" + hex(4) +
            "\"]\ncan_manage = true\n"
            "[roles.helpers]\npubkeys = [\"" +
            hex(3) +
            "\"]\ncan_manage = true\n"
            "[roles.inviters]\npubkeys = [\"" +
            hex(5) + "\"]\ncan_invite = true\n");
  EXPECT_TRUE(m().IsAdmin(key(kOwner)));
  EXPECT_TRUE(m().IsAdmin(key(kSelf)));
  EXPECT_FALSE(m().IsAdmin(key(3))) << "a role with can_manage does not make an admin";
  EXPECT_FALSE(m().IsAdmin(key(5)));

  auto admins = m().GetAdmins();
  ASSERT_GE(admins.size(), 2u);
  EXPECT_EQ(admins[0], key(kOwner));
  EXPECT_EQ(admins[1], key(kSelf));
  // Roles come in no particular order; each role's keys keep theirs, a key
  // in two roles is listed twice, and only a key that is not 64 hex digits
  // is left out (capitals are hex digits, though they never match a role).
  std::vector<nostr::PubKey> rest(admins.begin() + 2, admins.end());
  std::vector<nostr::PubKey> helpers{key(3)}, mods{key(3), key(6), key(4)};
  std::vector<nostr::PubKey> a = helpers, b = mods;
  a.insert(a.end(), mods.begin(), mods.end());
  b.insert(b.end(), helpers.begin(), helpers.end());
  EXPECT_TRUE(rest == a || rest == b) << rest.size();
}

// ---- join requests

TEST_F(ManagementTest, ValidateJoinRequest) {
  ok(m().AddMember(key(1)));
  ok(m().AddBannedPubkey(key(2), "spam"));
  // The tenant's invite, with its code in its second claim tag, and one
  // stored by someone else: the author of an invite is not examined.
  storeOwn(kKindInvite, {{"claim", "other"}, {"claim", "abc12345"}, {"p", hex(9)}});
  ok(store().StoreEvent(makeEvent(8, kKindInvite, 1000, {{"claim", "zzz"}})));
  const std::string granted;

  struct Case {
    const char* name;
    bool publicJoin;
    int author;
    nostr::Tags tags;
    std::string_view message;  // empty: granted
  } cases[] = {
      {"member without claim", false, 1, {}, granted},
      {"banned with a valid code", false, 2, {{"claim", "abc12345"}}, kJoinBanned},
      {"no claim", false, 3, {}, kJoinNoClaim},
      {"claim without value", false, 3, {{"claim"}}, kJoinNoClaim},
      {"unknown code", false, 3, {{"claim", "nope"}}, kJoinBadInvite},
      {"valid code", false, 3, {{"claim", "abc12345"}}, granted},
      {"first claim tag with a value counts",
       false,
       3,
       {{"claim"}, {"claim", "abc12345"}},
       granted},
      {"only the first claim is tried",
       false,
       3,
       {{"claim", "nope"}, {"claim", "abc12345"}},
       kJoinBadInvite},
      {"codes compare exactly", false, 3, {{"claim", "ABC12345"}}, kJoinBadInvite},
      {"invite by another author", false, 3, {{"claim", "zzz"}}, granted},
      {"public join", true, 3, {}, granted},
      {"public join, banned", true, 2, {}, kJoinBanned},
      {"public join, member", true, 1, {}, granted},
  };
  for (const auto& c : cases) {
    configure(c.publicJoin ? "[policy]\npublic_join = true\n" : "");
    auto [reject, message] =
        m().ValidateJoinRequest(makeEvent(c.author, kKindJoinRequest, 2000, c.tags));
    EXPECT_EQ(reject, !c.message.empty()) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
  EXPECT_FALSE(m().IsMember(key(3))) << "granting adds no member";
}

// The texts a client reads, as the store answers them (the tables above
// compare with the named constants).
TEST_F(ManagementTest, ExactTexts) {
  ok(m().AddMember(key(1)));
  ok(m().AddBannedPubkey(key(2), "spam"));
  struct Case {
    int author;
    nostr::Tags tags;
    const char* text;
  } cases[] = {
      {2, {}, "invalid: you have been banned from this relay"},
      {3, {}, "invalid: no claim tag"},
      {3, {{"claim", "nope"}}, "invalid: failed to validate invite code"},
  };
  for (const auto& c : cases) {
    auto [reject, message] =
        m().ValidateJoinRequest(makeEvent(c.author, kKindJoinRequest, 2000, c.tags));
    EXPECT_TRUE(reject) << c.text;
    EXPECT_EQ(message, c.text);
  }
  EXPECT_EQ(m().GetAllowedPubkeyItems(), (std::vector<PubKeyReason>{{key(1), "relay member"}}));
}

// ---- a list that cannot be read

// Each change on a stored list that does not decode: it fails, writes
// nothing and leaves the list as it was, where going on from the empty
// template would have replaced it.
TEST_F(ManagementTest, UnreadableListFailsTheChange) {
  nostr::ID banned = makeEvent(1, 1, 1).id;
  struct Case {
    const char* name;
    const char* listWhere;
    std::function<base::Status(ManagementStore&)> change;
    const char* error;
  } cases[] = {
      {"add member", "kind = 13534", [](ManagementStore& s) { return s.AddMember(key(2)); },
       "members list"},
      {"remove member", "kind = 13534", [](ManagementStore& s) { return s.RemoveMember(key(1)); },
       "members list"},
      {"allow pubkey", "kind = 13534", [](ManagementStore& s) { return s.AllowPubkey(key(2)); },
       "members list"},
      {"ban pubkey", "kind = 13534", [](ManagementStore& s) { return s.BanPubkey(key(1), "x"); },
       "members list"},
      {"add banned", "kind = 30078 AND tags LIKE '%banned_pubkeys%'",
       [](ManagementStore& s) { return s.AddBannedPubkey(key(2), "x"); }, "banned pubkeys list"},
      {"remove banned", "kind = 30078 AND tags LIKE '%banned_pubkeys%'",
       [](ManagementStore& s) { return s.RemoveBannedPubkey(key(3)); }, "banned pubkeys list"},
      {"ban event", "kind = 30078 AND tags LIKE '%banned_events%'",
       [](ManagementStore& s) { return s.BanEvent(makeEvent(1, 1, 2).id, "x"); },
       "banned events list"},
      {"allow event", "kind = 30078 AND tags LIKE '%banned_events%'",
       [&](ManagementStore& s) { return s.AllowEvent(banned); }, "banned events list"},
  };
  ok(m().AddMember(key(1)));
  ok(m().AddBannedPubkey(key(3), "x"));
  ok(m().BanEvent(banned, "x"));
  for (const auto& c : cases) {
    const std::string where = std::string(" WHERE ") + c.listWhere;
    exec("UPDATE test__events SET sig = 'bad'" + where);
    int64_t n = rows();
    int64_t notices = scalar("SELECT COUNT(*) FROM test__events WHERE kind IN (8000, 8001)");
    auto st = c.change(m());
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), std::string("failed to read the ") + c.error +
                                     ": the stored list could not be decoded")
        << c.name;
    EXPECT_EQ(rows(), n) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test__events WHERE kind IN (8000, 8001)"), notices)
        << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test__events" + where + " AND sig = 'bad'"), 1)
        << c.name;
  }
  // Reading takes such lists as absent.
  EXPECT_FALSE(m().IsMember(key(1)));
  EXPECT_FALSE(m().PubkeyIsBanned(key(3)));
  EXPECT_FALSE(m().EventIsBanned(banned));
}

// The same with a database error: the tag table that finds the ban lists is
// missing.
TEST_F(ManagementTest, DatabaseErrorFailsTheChange) {
  ok(m().AddBannedPubkey(key(1), "x"));
  ok(m().BanEvent(makeEvent(1, 1, 1).id, "y"));
  nostr::ID before[] = {bannedList(kBannedPubkeysName).id, bannedList(kBannedEventsName).id};
  exec("ALTER TABLE test__event_tags RENAME TO test__moved");
  struct Case {
    const char* name;
    std::function<base::Status(ManagementStore&)> change;
    const char* prefix;
  } cases[] = {
      {"add banned", [](ManagementStore& s) { return s.AddBannedPubkey(key(2), "x"); },
       "failed to read the banned pubkeys list: failed to count events: "},
      {"remove banned", [](ManagementStore& s) { return s.RemoveBannedPubkey(key(1)); },
       "failed to read the banned pubkeys list: failed to count events: "},
      {"ban event", [](ManagementStore& s) { return s.BanEvent(makeEvent(1, 1, 2).id, "x"); },
       "failed to read the banned events list: failed to count events: "},
      {"allow event", [](ManagementStore& s) { return s.AllowEvent(makeEvent(1, 1, 1).id); },
       "failed to read the banned events list: failed to count events: "},
  };
  for (const auto& c : cases) {
    auto st = c.change(m());
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Text().starts_with(c.prefix)) << c.name << ": " << st.error().Text();
  }
  // Reading treats the list as absent.
  EXPECT_FALSE(m().PubkeyIsBanned(key(1)));
  exec("ALTER TABLE test__moved RENAME TO test__event_tags");
  EXPECT_EQ(bannedList(kBannedPubkeysName).id, before[0]);
  EXPECT_EQ(bannedList(kBannedEventsName).id, before[1]);
  EXPECT_TRUE(m().PubkeyIsBanned(key(1)));
}

// ---- concurrency

class ManagementConcurrencyTest : public ManagementTest {
 protected:
  // A second build of the same tenant: its own event store and management
  // store on the same tables, as after a config reload.
  struct Build {
    std::unique_ptr<EventStore> events;
    std::unique_ptr<ManagementStore> mgmt;
  };
  Build rebuild(const std::string& schema, Broadcaster broadcast = {}) {
    Build b;
    b.events =
        std::make_unique<SqliteEventStore>(config_, Schema{schema}, std::move(broadcast), db_);
    auto st = b.events->Init();
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    b.mgmt = std::make_unique<ManagementStore>(config_, *b.events);
    return b;
  }

  static constexpr int kThreads = 16;

  void race(const std::function<void(int)>& body) { testing::Race(kThreads, body); }
};

// Sixteen joins at once, spread over an old and a new build of the tenant:
// every one of them ends up in the list.
TEST_F(ManagementConcurrencyTest, OverlappingJoinsAreAllKept) {
  Build old = rebuild("test"), fresh = rebuild("test");
  std::atomic<int> failed{0};
  race([&](int i) {
    ManagementStore& s = i % 2 == 0 ? *old.mgmt : *fresh.mgmt;
    if (!s.AddMember(key(200 + i))) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  auto members = m().GetMembers();
  EXPECT_EQ(members.size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(m().IsMember(key(200 + i))) << i;
  EXPECT_EQ(ofKind(kKindMemberAdded).size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(ofKind(kKindRelayMembersList).size(), 1u);
}

TEST_F(ManagementConcurrencyTest, OverlappingBansAreAllKept) {
  Build old = rebuild("test"), fresh = rebuild("test");
  for (int i = 0; i < kThreads; ++i) ok(m().AddMember(key(200 + i)));
  std::vector<nostr::ID> ids;
  for (int i = 0; i < kThreads; ++i) ids.push_back(makeEvent(1, 1, 100 + i).id);
  std::atomic<int> failed{0};
  race([&](int i) {
    ManagementStore& s = i % 2 == 0 ? *old.mgmt : *fresh.mgmt;
    if (!s.BanPubkey(key(200 + i), "r" + std::to_string(i))) ++failed;
    if (!s.BanEvent(ids[i], "")) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(m().GetBannedPubkeyItems().size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(m().GetBannedEventItems().size(), static_cast<size_t>(kThreads));
  EXPECT_TRUE(m().GetMembers().empty());
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(m().PubkeyIsBanned(key(200 + i))) << i;
    EXPECT_TRUE(m().EventIsBanned(ids[i])) << i;
  }
}

// While a members-list change of one tenant is held up (its broadcast does
// not return), another tenant and another list of the same tenant go on,
// and a second build of the same tenant waits for its turn.
TEST_F(ManagementConcurrencyTest, ListLocksAreOnePerListAndTenant) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag first;
  Build a = rebuild("a", [&](const nostr::Event&) {
    std::call_once(first, [&] {
      entered.set_value();
      released.wait();
    });
  });
  Build a2 = rebuild("a"), b = rebuild("b");

  auto held = std::async(std::launch::async, [&] { return a.mgmt->AddMember(key(1)); });
  entered.get_future().wait();  // a's members lock is now held
  auto waiting = std::async(std::launch::async, [&] { return a2.mgmt->AddMember(key(2)); });

  constexpr auto kDeadlock = std::chrono::seconds(60);
  auto other = std::async(std::launch::async, [&] { return b.mgmt->AddMember(key(3)); });
  ASSERT_EQ(other.wait_for(kDeadlock), std::future_status::ready) << "another tenant was blocked";
  ok(other.get());
  auto otherList =
      std::async(std::launch::async, [&] { return a2.mgmt->AddBannedPubkey(key(4), "x"); });
  ASSERT_EQ(otherList.wait_for(kDeadlock), std::future_status::ready) << "another list was blocked";
  ok(otherList.get());
  EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
      << "a second build of the tenant did not wait for the first";

  release.set_value();
  ok(held.get());
  ok(waiting.get());
  EXPECT_EQ(a.mgmt->GetMembers(), (std::vector<nostr::PubKey>{key(1), key(2)}));
  EXPECT_EQ(b.mgmt->GetMembers(), (std::vector<nostr::PubKey>{key(3)}));
}

// Who may call the management RPC. The hook looks at the caller only.
TEST_F(ManagementTest, OnlyManagersPassTheManagementAccessHook) {
  const std::string allowed;
  const std::string refused(kManageAdminsOnly);
  struct Case {
    const char* name;
    std::string roles;
    std::optional<int> caller;  // none: no authenticated key
    bool member;
    std::string want;
  };
  const std::string admins = "[roles.admins]\npubkeys = [\"" + hex(5) + "\"]\ncan_manage = true\n";
  const std::string members = "[roles.member]\ncan_manage = true\n";
  const std::string inviters = "[roles.mods]\npubkeys = [\"" + hex(5) + "\"]\ncan_invite = true\n";
  const Case cases[] = {
      {"no key", "", std::nullopt, false, std::string(kManageNeedsAuth)},
      {"owner", "", kOwner, false, allowed},
      {"the relay itself", "", kSelf, false, allowed},
      {"a member without a role", "", 5, true, refused},
      {"a role with can_manage", admins, 5, false, allowed},
      {"a role without can_manage", inviters, 5, true, refused},
      {"member role, a member", members, 5, true, allowed},
      {"member role, not a member", members, 5, false, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.roles);
    if (c.member) ok(m().AddMember(key(*c.caller)));
    hearth::Context ctx = hearth::Context::Background();
    if (c.caller) ctx = ctx.WithHTTPAuth(key(*c.caller));
    hearth::Verdict v = m().OnAPICall(ctx);
    EXPECT_EQ(v.reject, !c.want.empty());
    EXPECT_EQ(v.message, c.want);
    if (c.member) ok(m().RemoveMember(key(*c.caller)));
  }
}

TEST_F(ManagementTest, GetOrCreateTemplates) {
  nostr::Timestamp before = nostr::Now();
  auto list = GetOrCreateRelayMembersList(store());
  EXPECT_EQ(list.kind, 13534);
  EXPECT_EQ(list.tags, (nostr::Tags{{"-"}}));
  EXPECT_EQ(list.content, "");
  EXPECT_TRUE(list.id.IsZero());
  EXPECT_GE(list.createdAt, before);

  auto data = GetOrCreateApplicationSpecificData(store(), "pylon/banned_pubkeys");
  EXPECT_EQ(data.kind, 30078);
  EXPECT_EQ(data.tags, (nostr::Tags{{"d", "pylon/banned_pubkeys"}}));
  EXPECT_TRUE(data.pubkey.IsZero());
  EXPECT_GE(data.createdAt, before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM test__events"), 0) << "templates are not stored";
}

TEST_F(ManagementTest, GetOrCreateFindsNewestOfAnyAuthor) {
  auto mine = makeEvent(1, 30078, 100, {{"d", "pylon/banned_events"}, {"event", "x", "spam"}});
  auto other = makeEvent(2, 30078, 200, {{"d", "pylon/banned_pubkeys"}});
  auto theirs = makeEvent(3, 30078, 150, {{"d", "pylon/banned_events"}});
  for (const auto* ev : {&mine, &other, &theirs}) ASSERT_TRUE(store().StoreEvent(*ev).has_value());
  EXPECT_EQ(GetOrCreateApplicationSpecificData(store(), "pylon/banned_events"), theirs);
  EXPECT_EQ(GetOrCreateApplicationSpecificData(store(), "pylon/banned_pubkeys"), other);
}

}  // namespace
}  // namespace pylon

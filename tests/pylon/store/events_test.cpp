#include "pylon/store/events.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/store/query.hpp"
#include "tests/pylon/store/backend_fixture.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

using testing::ids;
using testing::makeEvent;

class EventStoreTest : public testing::StoreTest {};
// The behaviour every backend shares.
class AnyBackendTest : public testing::BackendTest {};
INSTANTIATE_BACKENDS(AnyBackendTest);

std::vector<nostr::ID> newestFirst(std::vector<nostr::Event> evs) {
  std::stable_sort(evs.begin(), evs.end(),
                   [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
  return ids(evs);
}

TEST_P(AnyBackendTest, ExampleFilterNewestFirstWithLimit) {
  std::vector<nostr::Event> want;
  for (int i = 0; i < 30; ++i) {
    auto ev = makeEvent(1, i % 2 == 0 ? 1 : 7, 1000 + i, {{"t", "x"}}, "note");
    save(ev);
    if (i >= 10) want.push_back(ev);
  }
  save(makeEvent(1, 2, 2000));  // other kind
  save(makeEvent(2, 1, 2000));  // other author
  save(makeEvent(1, 1, 999));   // before since
  nostr::Filter f;
  f.authors = std::vector<nostr::PubKey>{nostr::GetPublicKey(testing::secret(1))};
  f.kinds = std::vector<nostr::Kind>{1, 7};
  f.since = 1000;
  f.limit = 20;
  auto got = query(f, 1000);
  EXPECT_EQ(ids(got), newestFirst(want));
  // Events come back whole and byte-identical.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), want.back());
  EXPECT_TRUE(nostr::CheckID(got.front()));
  EXPECT_TRUE(nostr::VerifySignature(got.front()));
}

TEST_P(AnyBackendTest, LimitsAgainstMaxLimit) {
  for (int i = 0; i < 1200; ++i) save(makeEvent(1, 1, 1000 + i));
  struct Case {
    int64_t limit;
    bool limitZero;
    int64_t maxLimit;
    size_t want;
  } cases[] = {
      {0, false, 1000, 1200},  // no limit: not capped
      {5000, false, 1000, 1000}, {10, false, 1000, 10},
      {5000, false, 0, 1200},    {0, true, 1000, 0},  // explicit limit 0: live events only
  };
  for (const auto& c : cases) {
    nostr::Filter f;
    f.limit = c.limit;
    f.limitZero = c.limitZero;
    EXPECT_EQ(query(f, c.maxLimit).size(), c.want) << c.limit << "/" << c.maxLimit;
  }
}

// Present but empty lists, and tag entries without values, match nothing,
// as they do for live events.
TEST_P(AnyBackendTest, EmptyListsMatchNothing) {
  auto ev = makeEvent(1, 1, 100, {{"e", "x"}, {"emoji", "y"}});
  save(ev);
  const std::function<void(nostr::Filter&)> cases[] = {
      [](nostr::Filter& f) { f.ids = std::vector<nostr::ID>{}; },
      [](nostr::Filter& f) { f.authors = std::vector<nostr::PubKey>{}; },
      [](nostr::Filter& f) { f.kinds = std::vector<nostr::Kind>{}; },
      [](nostr::Filter& f) { f.tags["e"] = {}; },
      [](nostr::Filter& f) { f.tags["emoji"] = {}; },
  };
  for (const auto& set : cases) {
    nostr::Filter f;
    f.limit = 10;
    set(f);
    EXPECT_FALSE(nostr::Matches(f, ev));
    EXPECT_TRUE(query(f).empty()) << nostr::String(f);
    EXPECT_EQ(store().CountEvents(f).value(), 0u) << nostr::String(f);
  }
}

TEST_P(AnyBackendTest, TagConditions) {
  auto a = makeEvent(1, 1, 100, {{"t", "a", "b"}});
  auto b = makeEvent(1, 1, 101, {{"t", "b"}});
  auto c = makeEvent(1, 1, 102, {{"t", "c"}, {"T", "a"}});
  auto d = makeEvent(1, 1, 103, {{"t"}, {"e", "a"}});
  for (const auto* ev : {&a, &b, &c, &d}) save(*ev);

  struct Case {
    nostr::TagMap tags;
    std::vector<nostr::ID> want;
  } cases[] = {
      {{{"t", {"a", "b"}}}, {b.id, a.id}},
      {{{"t", {"a"}}}, {a.id}},
      {{{"t", {"b"}}}, {b.id}},  // only the first value of a tag is indexed
      {{{"T", {"a"}}}, {c.id}},
      {{{"t", {"c"}}, {"T", {"a"}}}, {c.id}},
      {{{"t", {"a"}}, {"e", {"a"}}}, {}},
      {{{"t", {"'; DROP TABLE test__events; --"}}}, {}},
  };
  for (const auto& c : cases) {
    nostr::Filter f;
    f.tags = c.tags;
    EXPECT_EQ(ids(query(f)), c.want) << nostr::String(f);
  }
  EXPECT_EQ(eventRows(), 4);
}

// A tag name longer than one character restricts stored results like any
// other condition, and the limit counts only the matching events.
TEST_P(AnyBackendTest, LongTagNamesRestrict) {
  auto match = makeEvent(1, 1, 100, {{"emoji", "party", "https://x/p.png"}});
  save(match);
  save(makeEvent(1, 1, 101, {{"emoji", "other"}}));
  save(makeEvent(1, 1, 102, {{"emoji"}}));
  save(makeEvent(1, 1, 103, {{"e", "party"}, {"emojis", "party"}}));
  save(makeEvent(1, 1, 104, {{"x", "emoji"}, {"party", "emoji"}}));
  // PostgreSQL keeps UTF-8 text only, which is all a client's events hold.
  if (!postgres()) save(makeEvent(1, 1, 105, {{"emoji", "\xff\xfe not UTF-8"}, {"c", "\x01"}}));
  nostr::Filter f;
  f.tags["emoji"] = {"party", "absent"};
  f.limit = 1;
  EXPECT_EQ(ids(query(f)), std::vector<nostr::ID>{match.id});
  f.limit = 0;
  EXPECT_EQ(store().CountEvents(f).value(), 1u);
}

TEST_F(EventStoreTest, SearchWithoutFullTextIsCaseInsensitiveSubstring) {
  auto s = newStore("plain", false);
  ASSERT_FALSE(s->FTSAvailable());
  auto hit = makeEvent(1, 1, 100, {}, "the quick brown fox");
  ASSERT_TRUE(s->SaveEvent(hit).has_value());
  ASSERT_TRUE(s->SaveEvent(makeEvent(1, 1, 101, {}, "lazy dog")).has_value());
  struct Case {
    const char* search;
    bool found;
  } cases[] = {
      {"QUICK", true}, {"ick bro", true}, {"\"", false}, {"-", false}, {"fox jumps", false}};
  for (const auto& c : cases) {
    nostr::Filter f;
    f.search = c.search;
    EXPECT_EQ(ids(query(*s, f)),
              c.found ? std::vector<nostr::ID>{hit.id} : std::vector<nostr::ID>{})
        << c.search;
  }
}

TEST_F(EventStoreTest, SearchWithFullText) {
  ASSERT_TRUE(store().FTSAvailable());
  auto fox = makeEvent(1, 1, 100, {}, "The quick brown fox");
  auto dog = makeEvent(1, 1, 101, {}, "lazy dog - \"well-known\" fact");
  auto both = makeEvent(1, 1, 102, {}, "fox and dog");
  for (const auto* ev : {&fox, &dog, &both}) save(*ev);
  struct Case {
    const char* search;
    std::vector<nostr::ID> want;
  } cases[] = {
      // Valid full-text queries keep their meaning.
      {"QUICK", {fox.id}},
      {"fox", {both.id, fox.id}},
      {"fox OR dog", {both.id, dog.id, fox.id}},
      {"fox NOT dog", {fox.id}},
      {"qui*", {fox.id}},
      {"\"brown fox\"", {fox.id}},
      // Texts that are not valid queries are searched as their words.
      {"\"lazy", {dog.id}},
      {"well-known", {dog.id}},
      {"dog -", {both.id, dog.id}},
      {"-", {}},
      {"fox:", {both.id, fox.id}},
  };
  for (const auto& c : cases) {
    nostr::Filter f;
    f.search = c.search;
    EXPECT_EQ(ids(query(f)), c.want) << c.search;
    EXPECT_EQ(store().CountEvents(f).value(), c.want.size()) << c.search;
  }
}

TEST_P(AnyBackendTest, VisitorStopsEarly) {
  for (int i = 0; i < 50; ++i) save(makeEvent(1, 1, 100 + i));
  nostr::Filter f;
  int seen = 0;
  store().QueryEvents(f, 0, [&](const nostr::Event&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
  // The statement was reset: the same query runs again from the start, and
  // writers are not held up by the abandoned read.
  save(makeEvent(1, 1, 999));
  EXPECT_EQ(query(f).size(), 51u);
}

// A visitor may call back into the store, also with the same query.
TEST_P(AnyBackendTest, NestedUseFromVisitor) {
  for (int i = 0; i < 5; ++i) save(makeEvent(1, 1, 100 + i));
  nostr::Filter f;
  size_t inner = 0;
  store().QueryEvents(f, 0, [&](const nostr::Event& ev) {
    inner += query(f).size();
    EXPECT_TRUE(store().DeleteEvent(ev.id).has_value());
    return true;
  });
  EXPECT_EQ(inner, 5u + 4 + 3 + 2 + 1);
  EXPECT_TRUE(query(f).empty());
}

TEST_F(EventStoreTest, UndecodableRowsAreSkipped) {
  auto good = makeEvent(1, 1, 100);
  save(good);
  std::string id(64, 'a'), sig(128, '0');
  std::string values[] = {
      "('" + id + "', 200, 1, '" + std::string(64, 'g') + "', '', '[]', '" + sig +
          "')",  // not hex (keys are not checked on the curve again when read)
      "('zz', 201, 1, '" + nostr::Hex(good.pubkey) + "', '', '[]', '" + sig + "')",
      "('" + std::string(64, 'b') + "', 202, 1, '" + nostr::Hex(good.pubkey) + "', '', '[[1]]', '" +
          sig + "')",
      "('" + std::string(64, 'c') + "', 203, 1, '" + nostr::Hex(good.pubkey) +
          "', '', '[]', 'abc')",
  };
  for (const auto& v : values)
    exec("INSERT INTO test__events (id,created_at,kind,pubkey,content,tags,sig) VALUES " + v);
  EXPECT_EQ(ids(query(nostr::Filter{})), std::vector<nostr::ID>{good.id});
}

TEST_P(AnyBackendTest, SaveTwice) {
  auto ev = makeEvent(1, 1, 100, {{"e", "x"}, {"p", "y", "z"}, {"long", "v"}, {"q"}});
  save(ev);
  auto again = store().SaveEvent(ev);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrDupEvent()));
  EXPECT_TRUE(again.error().Is(hearth::ErrDupEvent()));
  EXPECT_EQ(again.error().Text(), "duplicate: event already exists");
  EXPECT_TRUE(store().StoreEvent(ev).has_value());
  EXPECT_EQ(eventRows(), 1);
  // Tag rows: one per tag with a one-character name and a value, in order.
  EXPECT_EQ(tagRows(), 2);
  nostr::Filter p;
  p.tags["p"] = {"y"};
  EXPECT_EQ(ids(query(p)), std::vector<nostr::ID>{ev.id});
  if (!postgres()) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM test__event_tags WHERE key = 'p' AND value = 'y'"), 1);
  }
}

TEST_P(AnyBackendTest, DeleteRemovesTagRowsAndIndexEntry) {
  auto ev = makeEvent(1, 1, 100, {{"e", "x"}, {"p", "y"}}, "searchable words");
  save(ev);
  ASSERT_TRUE(store().DeleteEvent(ev.id).has_value());
  EXPECT_EQ(eventRows(), 0);
  EXPECT_EQ(tagRows(), 0);
  nostr::Filter f;
  f.search = "searchable";
  EXPECT_TRUE(query(f).empty());
  EXPECT_TRUE(store().DeleteEvent(ev.id).has_value()) << "deleting a missing id succeeds";
  if (!postgres())
    exec("INSERT INTO test__events_fts(test__events_fts) VALUES ('integrity-check')");
}

TEST_P(AnyBackendTest, CountEvents) {
  for (int i = 0; i < 7; ++i) save(makeEvent(1, i < 5 ? 1 : 2, 100 + i));
  nostr::Filter f;
  EXPECT_EQ(store().CountEvents(f).value(), 7u);
  f.kinds = std::vector<nostr::Kind>{1};
  EXPECT_EQ(store().CountEvents(f).value(), 5u);
  f.limit = 3;
  EXPECT_EQ(store().CountEvents(f).value(), 3u) << "the filter's limit caps the count";
}

TEST_P(AnyBackendTest, ReplaceableOlderKeptOutEqualReplaces) {
  auto a = makeEvent(1, 10002, 100, {{"r", "wss://a"}});
  auto b = makeEvent(1, 10002, 90, {{"r", "wss://b"}});
  auto c = makeEvent(1, 10002, 100, {{"r", "wss://c"}});
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{10002};

  ASSERT_TRUE(store().StoreEvent(a).has_value());
  ASSERT_TRUE(store().StoreEvent(b).has_value());
  EXPECT_EQ(ids(query(f)), std::vector<nostr::ID>{a.id});
  ASSERT_TRUE(store().StoreEvent(c).has_value());
  EXPECT_EQ(ids(query(f)), std::vector<nostr::ID>{c.id});
  ASSERT_TRUE(store().ReplaceEvent(c).has_value()) << "re-sending changes nothing";
  EXPECT_EQ(ids(query(f)), std::vector<nostr::ID>{c.id});
  // Another author's list is separate.
  auto other = makeEvent(2, 10002, 50);
  ASSERT_TRUE(store().StoreEvent(other).has_value());
  EXPECT_EQ(ids(query(f)), (std::vector<nostr::ID>{c.id, other.id}));
  EXPECT_EQ(tagRows(), 1) << "replaced versions lose their tag rows";
}

TEST_P(AnyBackendTest, AddressableVersions) {
  constexpr nostr::Kind k = 30023;
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{k};
  auto all = [&] { return ids(query(f)); };

  auto x1 = makeEvent(1, k, 100, {{"d", "x"}});
  auto y1 = makeEvent(1, k, 100, {{"d", "y"}});
  ASSERT_TRUE(store().StoreEvent(x1).has_value());
  ASSERT_TRUE(store().StoreEvent(y1).has_value());
  EXPECT_EQ(all().size(), 2u) << "different d values coexist";

  auto x2 = makeEvent(1, k, 101, {{"d", "x"}});
  ASSERT_TRUE(store().StoreEvent(x2).has_value());
  EXPECT_EQ(all(), (std::vector<nostr::ID>{x2.id, y1.id}));

  // No "d" tag counts as "d" = "" (as do ["d"] and ["d", ""]).
  auto none1 = makeEvent(1, k, 200);
  auto none2 = makeEvent(1, k, 201, {{"t", "z"}});
  auto bare = makeEvent(1, k, 202, {{"d"}});
  auto empty = makeEvent(1, k, 203, {{"d", ""}});
  ASSERT_TRUE(store().StoreEvent(none1).has_value());
  ASSERT_TRUE(store().StoreEvent(none2).has_value());
  EXPECT_EQ(all(), (std::vector<nostr::ID>{none2.id, x2.id, y1.id}));
  ASSERT_TRUE(store().StoreEvent(bare).has_value());
  EXPECT_EQ(all(), (std::vector<nostr::ID>{bare.id, x2.id, y1.id}));
  ASSERT_TRUE(store().StoreEvent(empty).has_value());
  EXPECT_EQ(all(), (std::vector<nostr::ID>{empty.id, x2.id, y1.id}));

  // Only the first "d" tag names the event: a later ["d", "x"] does not
  // make this a version of x.
  auto firstY = makeEvent(1, k, 300, {{"d", "y"}, {"d", "x"}});
  ASSERT_TRUE(store().StoreEvent(firstY).has_value());
  EXPECT_EQ(all(), (std::vector<nostr::ID>{firstY.id, empty.id, x2.id}));
}

TEST_P(AnyBackendTest, SignAndStoreEvent) {
  nostr::Event ev;
  ev.kind = 13534;
  ev.createdAt = 100;
  ev.tags = {{"-"}};
  ASSERT_TRUE(store().SignAndStoreEvent(ev, false).has_value());
  EXPECT_EQ(ev.pubkey, config_->GetSelf());
  EXPECT_TRUE(nostr::CheckID(ev));
  EXPECT_TRUE(nostr::VerifySignature(ev));
  EXPECT_TRUE(broadcasts_.empty());
  EXPECT_EQ(store().QueryFirst(nostr::Filter{.kinds = std::vector<nostr::Kind>{13534}}), ev);

  ev.createdAt = 101;
  ev.tags.push_back({"member", nostr::Hex(config_->GetSelf())});
  ASSERT_TRUE(store().SignAndStoreEvent(ev, true).has_value());
  ASSERT_EQ(broadcasts_.size(), 1u);
  EXPECT_EQ(broadcasts_[0], ev);
  EXPECT_EQ(store().QueryFirst(nostr::Filter{.kinds = std::vector<nostr::Kind>{13534}}), ev)
      << "the replaced list is gone, the new one is found";
  EXPECT_EQ(eventRows(), 1);
}

// Many saves waited for together share commits: three hundred notices take
// a few transactions, not three hundred.
TEST_P(AnyBackendTest, ManySavesShareCommits) {
  std::vector<nostr::Event> notices(300);
  for (size_t i = 0; i < notices.size(); ++i) {
    notices[i].kind = 1;
    notices[i].createdAt = 100 + static_cast<nostr::Timestamp>(i);
  }
  auto batches = [&]() -> int64_t {
    if (postgres()) return static_cast<int64_t>(pg_->TEST_Batches());
    return dynamic_cast<SqliteEventStore&>(store()).db()->TEST_Batches();
  };
  const int64_t before = batches();
  ASSERT_TRUE(store().SignAndStoreEvents(notices, false));
  EXPECT_LT(batches() - before, 30);
  EXPECT_EQ(eventRows(), 300);
}

// A store that cannot sign returns the reason and neither stores nor
// broadcasts anything.
TEST_F(EventStoreTest, SignFailureIsReturned) {
  store();  // the tables, so that nothing stored can be counted
  struct Case {
    std::shared_ptr<const Config> config;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "no configuration to sign with"},
      {std::make_shared<const Config>(), "invalid secret key"},  // a config never loaded has no key
  };
  for (const auto& c : cases) {
    std::vector<nostr::Event> sent;
    SqliteEventStore unsigned_(
        c.config, Schema{"test"}, [&](const nostr::Event& e) { sent.push_back(e); }, db_);
    nostr::Event ev;
    ev.kind = 1;
    auto st = unsigned_.SignAndStoreEvent(ev, true);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(sent.empty()) << c.want;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM test__events"), 0);
}

}  // namespace
}  // namespace pylon

namespace pylon {
namespace {

// The steps of the statement's query plan, in order.
std::vector<std::string> planOf(Database& db, const SqlQuery& q) {
  std::vector<std::string> steps;
  auto conn = db.Acquire();
  EXPECT_TRUE(conn.has_value());
  auto st = (*conn)->Prepare("EXPLAIN QUERY PLAN " + q.sql);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  for (;;) {
    auto row = st->Step();
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) break;
    steps.emplace_back(st->ColumnText(3));
  }
  return steps;
}

// Reconciliation reads up to 250,000 rows, each with two lookups of its own
// tag rows. Without statistics the planner took the key index for them,
// scanning every tag row of that name per row: quadratic in the tenant's
// size. Each lookup must search by event_id.
// The rows of a reconciliation need no look-up in the tag table: what
// they need of the tags (the group id, the reserved data) comes from the
// row itself, for the rows that may need it.
TEST_F(EventStoreTest, IDRowsNeedNoTagLookups) {
  store();
  auto q = BuildQuery(store().schema(), nostr::Filter{}, 250000,
                      {.idsOnly = true, .reservedKind = 30078, .reservedPrefix = "pylon/"});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(planOf(*db_, *q),
            std::vector<std::string>{"SCAN test__events USING INDEX test__idx_events_created_at"});
}

// A filter led by one tag value walks the tag index newest first and looks
// each event up by its rowid: nothing is sorted (also for the last stored
// first), so a limit ends the walk early, and every match is read once.
TEST_F(EventStoreTest, OneTagValueReadsTheTagIndexInOrder) {
  store();
  auto filter = [](auto&& set) {
    nostr::Filter f;
    f.tags["e"] = {std::string(64, 'a')};
    set(f);
    return f;
  };
  const nostr::Filter cases[] = {
      filter([](nostr::Filter&) {}),
      filter([](nostr::Filter& f) { f.limit = 10; }),
      filter([](nostr::Filter& f) {
        f.kinds = std::vector<nostr::Kind>{1, 7};
      }),
      filter([](nostr::Filter& f) { f.tags["p"] = {"x"}; }),
      filter([](nostr::Filter& f) { f.tags["title"] = {"x"}; }),
      filter([](nostr::Filter& f) { f.search = "word"; }),
  };
  const std::vector<std::string> walk = {
      "SEARCH t USING COVERING INDEX test__idx_event_tags_key_value_created_at_event_rowid (key=? "
      "AND value=?)",
      "SEARCH test__events USING INTEGER PRIMARY KEY (rowid=?)"};
  for (const nostr::Filter& f : cases) {
    for (bool fullText : {false, true}) {
      auto q = BuildQuery(store().schema(), f, f.limit,
                          {.fullText = fullText, .lastStoredFirst = fullText});
      ASSERT_TRUE(q.has_value());
      auto steps = planOf(*db_, *q);
      ASSERT_GE(steps.size(), walk.size()) << q->sql;
      if (!f.search.empty() && fullText) continue;  // led by the full-text index
      EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 2), walk) << q->sql;
      for (const auto& step : steps)
        EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << q->sql << ": " << step;
    }
  }
  nostr::Filter since = filter([](nostr::Filter& f) {
    f.since = 100;
    f.until = 200;
  });
  auto q = BuildQuery(store().schema(), since, 0);
  EXPECT_EQ(planOf(*db_, *q).front(),
            "SEARCH t USING COVERING INDEX test__idx_event_tags_key_value_created_at_event_rowid "
            "(key=? AND value=? AND created_at>? AND created_at<?)");
}

// A set to reconcile by kinds and times is read from an index alone,
// newest first as the index holds it, without sorting; only the events
// with an "h" tag are read, through their own index.
TEST_F(EventStoreTest, IDRowsByKindAndTimeComeFromTheIndexAlone) {
  store();
  nostr::Filter oneKind;
  oneKind.kinds = std::vector<nostr::Kind>{1};
  nostr::Filter since = oneKind;
  since.since = 1000;
  since.limit = 500;
  struct Case {
    const char* what;
    nostr::Filter filter;
    QueryOptions options;
    std::string plan;
  } cases[] = {
      {"one kind",
       oneKind,
       {.idsOnly = true, .tagsApart = true},
       "SEARCH test__events USING COVERING INDEX test__idx_events_kind_created_at_id (kind=?)"},
      {"one kind, since, limit",
       since,
       {.idsOnly = true, .tagsApart = true},
       "SEARCH test__events USING COVERING INDEX test__idx_events_kind_created_at_id (kind=? AND "
       "created_at>?)"},
      {"every event",
       nostr::Filter{},
       {.idsOnly = true, .tagsApart = true},
       "SCAN test__events USING COVERING INDEX test__idx_events_kind_created_at_id | USE TEMP "
       "B-TREE FOR ORDER BY"},
      {"the group events of a kind",
       since,
       {.hTaggedOnly = true},
       "SEARCH test__events USING INDEX test__idx_events_h_tagged (created_at>?)"},
  };
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn.has_value());
  for (const Case& c : cases) {
    auto q = BuildQuery(store().schema(), c.filter, c.filter.limit, c.options);
    ASSERT_TRUE(q.has_value()) << c.what;
    auto st = (*conn)->Prepare("EXPLAIN QUERY PLAN " + q->sql);
    ASSERT_TRUE(st.has_value()) << c.what << ": " << st.error().Text();
    std::string plan;
    while (st->Step().value_or(false))
      plan += (plan.empty() ? "" : " | ") + std::string(st->ColumnText(3));
    EXPECT_EQ(plan, c.plan) << c.what;
  }
}

}  // namespace
}  // namespace pylon

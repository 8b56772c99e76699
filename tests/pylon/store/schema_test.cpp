#include "pylon/store/schema.hpp"

#include <gtest/gtest.h>

#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

TEST(SlugifyTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"relay_one", "relay_one"},
      {"Relay One", "relay-one"},
      {"  padded\t", "padded"},
      {"Tom & Jerry", "tom-and-jerry"},
      {"me@home", "meathome"},
      {"it's \"quoted\"", "its-quoted"},
      {"Rock\xE2\x80\x99n\xE2\x80\x99Roll", "rocknroll"},  // U+2019 dropped
      {"a\xE2\x80\x94"
       "b\xE2\x80\x92"
       "c",
       "a-b-c"},  // U+2014, U+2012 dashes
      {"Caf\xC3\xA9 M\xC3\xBCnchen", "cafe-munchen"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "privet"},  // Cyrillic
      {"--a..b__", "a-b"},
      {"a -- b", "a-b"},
      {"_x_", "x"},
      {"inner_under_score", "inner_under_score"},
      {"1st Relay", "1st-relay"},
      {"!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.in), c.want) << c.in;
}

TEST(SchemaTest, RenderAndPrefix) {
  Schema s{"relay-one"};
  EXPECT_EQ(s.Render("{{.Name}}__idx_{{.Name}}"), "relay-one__idx_relay-one");
  EXPECT_EQ(s.Render("no template"), "no template");
  EXPECT_EQ(s.Prefix("events"), "relay-one__events");
  EXPECT_EQ(s.Quoted("events"), "\"relay-one__events\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
}

class SchemaInitTest : public testing::StoreTest {
 protected:
  std::vector<std::string> objects(const std::string& type, const std::string& prefix) {
    std::vector<std::string> out;
    auto conn = db_->Acquire();
    auto st = (*conn)->Prepare(
        "SELECT name FROM sqlite_master WHERE type = ? AND substr(name, 1, ?) = ? ORDER BY name");
    st->BindText(1, type);
    st->BindInt(2, static_cast<int64_t>(prefix.size()));
    st->BindText(3, prefix);
    while (*st->Step()) out.emplace_back(st->ColumnText(0));
    return out;
  }
};

// Every slug the rule can produce works as a table prefix, also those with
// "-" or a leading digit; plain names keep their old table names.
TEST_F(SchemaInitTest, TableNamesForEverySlug) {
  struct Case {
    const char* setting;
    const char* slug;
  } cases[] = {{"Relay One", "relay-one"}, {"relay_one", "relay_one"}, {"1st Relay", "1st-relay"}};
  for (const auto& c : cases) {
    std::string p = c.slug;
    ASSERT_EQ(Slugify(c.setting), p);
    auto s = newStore(p);
    ASSERT_TRUE(s->FTSAvailable()) << p;
    EXPECT_EQ(objects("table", p + "__"),
              (std::vector<std::string>{p + "__event_tags", p + "__events", p + "__events_fts",
                                        p + "__events_fts_config", p + "__events_fts_data",
                                        p + "__events_fts_docsize", p + "__events_fts_idx"}));
    EXPECT_EQ(objects("index", p + "__"),
              (std::vector<std::string>{p + "__idx_event_tags_key_value_created_at_event_rowid",
                                        p + "__idx_events_created_at", p + "__idx_events_h_tagged",
                                        p + "__idx_events_kind_created_at_id",
                                        p + "__idx_events_pubkey_kind_created_at"}));
    EXPECT_EQ(objects("trigger", p + "__"),
              (std::vector<std::string>{p + "__events_ad", p + "__events_au"}));

    // The store works end to end under that prefix.
    auto ev = testing::makeEvent(1, 1, 100, {{"t", "x"}}, "hello world");
    ASSERT_TRUE(s->SaveEvent(ev).has_value());
    nostr::Filter f;
    f.tags["t"] = {"x"};
    f.search = "hello";
    EXPECT_EQ(testing::ids(query(*s, f)), std::vector<nostr::ID>{ev.id}) << p;
    ASSERT_TRUE(s->DeleteEvent(ev.id).has_value());
    EXPECT_TRUE(query(*s, f).empty()) << p;
  }
}

// Indexes that others now serve are dropped from tenants an earlier
// version made; their rows and answers stay.
TEST_F(SchemaInitTest, RetiredIndexesAreDroppedAtTheNextLoad) {
  auto s = newStore();
  const auto ev = testing::makeEvent(1, 1, 100, {{"t", "x"}});
  ASSERT_TRUE(s->SaveEvent(ev).has_value());
  exec(
      "CREATE INDEX test__idx_events_kind ON test__events(kind);"
      "CREATE INDEX test__idx_events_kind_pubkey ON test__events(kind, pubkey);"
      "CREATE INDEX test__idx_event_tags_key ON test__event_tags(key);"
      "CREATE INDEX test__idx_events_pubkey ON test__events(pubkey);"
      "CREATE INDEX test__idx_events_kind_pubkey_created_at ON test__events(kind, pubkey, "
      "created_at DESC);"
      "CREATE INDEX test__idx_event_tags_event_id ON test__event_tags(event_id);"
      "CREATE INDEX test__idx_event_tags_key_value ON test__event_tags(key, value);"
      "CREATE INDEX test__idx_event_tags_key_value_event_id ON test__event_tags(key, value, "
      "event_id);"
      "CREATE INDEX test__idx_events_kind_created_at ON test__events(kind, created_at DESC);"
      "DROP INDEX test__idx_event_tags_key_value_created_at_event_rowid;"
      "DROP INDEX test__idx_events_pubkey_kind_created_at");
  auto again = newStore();
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('test__idx_events_kind', "
                   "'test__idx_events_kind_pubkey', 'test__idx_event_tags_key', "
                   "'test__idx_events_pubkey', 'test__idx_events_kind_pubkey_created_at', "
                   "'test__idx_event_tags_event_id', 'test__idx_event_tags_key_value', "
                   "'test__idx_event_tags_key_value_event_id', "
                   "'test__idx_events_kind_created_at')"),
            0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name IN "
                   "('test__idx_event_tags_key_value_created_at_event_rowid', "
                   "'test__idx_events_pubkey_kind_created_at')"),
            2);
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{1};
  f.tags["t"] = {"x"};
  EXPECT_EQ(testing::ids(query(*again, f)), std::vector<nostr::ID>{ev.id});
}

// A tag table of an earlier version, without the rows' times and event
// rowids, gets them at the next load: every row its event's, the index
// that orders by them, and tag queries newest first; deleting an event
// takes its rows.
TEST_F(SchemaInitTest, TagRowsOfEarlierVersionsGetTheirTimes) {
  auto s = newStore();
  const auto a = testing::makeEvent(1, 1, 100, {{"t", "x"}, {"p", "y"}});
  const auto b = testing::makeEvent(1, 1, 300, {{"t", "x"}});
  const auto c = testing::makeEvent(2, 7, 200, {{"t", "x"}, {"t", "x"}});
  for (const auto* ev : {&a, &b, &c}) ASSERT_TRUE(s->SaveEvent(*ev).has_value());
  exec(
      "DROP INDEX test__idx_event_tags_key_value_created_at_event_rowid;"
      "ALTER TABLE test__event_tags DROP COLUMN created_at;"
      "ALTER TABLE test__event_tags DROP COLUMN event_rowid;"
      "CREATE INDEX test__idx_event_tags_key_value_event_id ON test__event_tags(key, value, "
      "event_id)");

  auto again = newStore();
  EXPECT_EQ(scalar("SELECT count(*) FROM test__event_tags t JOIN test__events e ON e.id = "
                   "t.event_id WHERE t.created_at = e.created_at AND t.event_rowid = e.rowid"),
            5);
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = "
                   "'test__idx_event_tags_key_value_created_at_event_rowid'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = "
                   "'test__idx_event_tags_key_value_event_id'"),
            0);
  nostr::Filter f;
  f.tags["t"] = {"x"};
  EXPECT_EQ(testing::ids(query(*again, f)), (std::vector<nostr::ID>{b.id, c.id, a.id}));
  f.limit = 2;
  EXPECT_EQ(testing::ids(query(*again, f)), (std::vector<nostr::ID>{b.id, c.id}));
  ASSERT_TRUE(again->DeleteEvent(c.id).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM test__event_tags"), 3);
}

// The insert trigger of earlier versions is dropped at the next load; the
// store then adds each entry itself, once, and the index stays whole.
TEST_F(SchemaInitTest, RetiredInsertTriggerIsDroppedAndEntriesStayWhole) {
  auto s = newStore();
  auto old = testing::makeEvent(1, 1, 100, {}, "ancient scrolls");
  ASSERT_TRUE(s->SaveEvent(old).has_value());
  exec(
      "CREATE TRIGGER test__events_ai AFTER INSERT ON test__events BEGIN INSERT INTO "
      "test__events_fts(rowid, content) VALUES (new.rowid, new.content); END");
  auto again = newStore();
  EXPECT_TRUE(objects("trigger", "test__events_ai").empty());
  auto fresh = testing::makeEvent(2, 1, 200, {}, "fresh scrolls");
  ASSERT_TRUE(again->SaveEvent(fresh).has_value());
  nostr::Filter f;
  f.search = "scrolls";
  EXPECT_EQ(testing::ids(query(*again, f)), (std::vector<nostr::ID>{fresh.id, old.id}));
  exec("INSERT INTO test__events_fts(test__events_fts) VALUES ('integrity-check')");
  ASSERT_TRUE(again->DeleteEvent(old.id).has_value());
  EXPECT_EQ(testing::ids(query(*again, f)), std::vector<nostr::ID>{fresh.id});
  exec("INSERT INTO test__events_fts(test__events_fts) VALUES ('integrity-check')");
}

TEST_F(SchemaInitTest, InitAgainKeepsRows) {
  auto s = newStore();
  ASSERT_TRUE(s->SaveEvent(testing::makeEvent(1, 1, 100)).has_value());
  auto again = newStore();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM test__events"), 1);
  EXPECT_TRUE(again->FTSAvailable());
}

TEST_F(SchemaInitTest, WithoutFullText) {
  auto s = newStore("plain", false);
  EXPECT_FALSE(s->FTSAvailable());
  EXPECT_TRUE(objects("table", "plain__events_fts").empty());
  EXPECT_TRUE(objects("trigger", "plain__").empty());
}

// Rows stored before the full-text table existed are indexed when it is
// created, so they are found and can be deleted without damaging the index.
TEST_F(SchemaInitTest, FullTextAddedLaterCoversOldRows) {
  auto before = newStore("late", false);
  auto old = testing::makeEvent(1, 1, 100, {}, "ancient scrolls");
  ASSERT_TRUE(before->SaveEvent(old).has_value());

  auto after = newStore("late", true);
  ASSERT_TRUE(after->FTSAvailable());
  nostr::Filter f;
  f.search = "scrolls";
  EXPECT_EQ(testing::ids(query(*after, f)), std::vector<nostr::ID>{old.id});
  ASSERT_TRUE(after->DeleteEvent(old.id).has_value());
  EXPECT_TRUE(query(*after, f).empty());
  exec("INSERT INTO late__events_fts(late__events_fts) VALUES ('integrity-check')");
}

TEST_F(SchemaInitTest, BadSchemaFailsWithPrefix) {
  // A table of that name exists already as something else: the create
  // statements fail and Init says so.
  exec("CREATE VIEW \"clash__events\" AS SELECT 1");
  SqliteEventStore s(config_, Schema{"clash"}, {}, db_);
  auto st = s.Init();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("failed to create schema: ")) << st.error().Text();
}

}  // namespace
}  // namespace pylon

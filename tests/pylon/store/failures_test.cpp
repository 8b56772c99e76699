// What the event store does when a statement fails where no caller hears of
// it: the write goes on as it would have, and the log says what was lost.
// Triggers make the database refuse one kind of statement, standing in for
// a full disk or a broken file.
#include "pylon/store/events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "tests/base/log_capture.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

using base::testing::LoggedMessages;
using testing::makeEvent;

using Lines = std::vector<std::string>;

class StoreFailuresTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store();  // the tables exist from here on
  }

  // Makes every `when` statement on `table` fail with the text "refused".
  void refuse(const std::string& when, const std::string& table) {
    exec("CREATE TRIGGER refuse BEFORE " + when + " ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  size_t found(const nostr::Filter& f) { return query(f).size(); }
};

TEST_F(StoreFailuresTest, AnEventWhoseTagRowsFailIsStoredAndLogged) {
  refuse("INSERT", "test__event_tags");
  const nostr::Event ev = makeEvent(1, 1, 1000, {{"t", "a"}, {"p", testing::hex(2)}, {"x"}});
  EXPECT_EQ(
      LoggedMessages([&] { save(ev); }),
      Lines{"Failed to index 2 tags of event " + nostr::Hex(ev.id) + " in test__events: refused"});

  nostr::Filter byID;
  byID.ids = std::vector<nostr::ID>{ev.id};
  EXPECT_EQ(found(byID), 1u);
  nostr::Filter byTag;
  byTag.tags["t"] = {"a"};
  EXPECT_EQ(found(byTag), 0u);
}

TEST_F(StoreFailuresTest, AReplacedVersionThatStaysIsLogged) {
  const nostr::Event old = makeEvent(1, 10002, 1000);
  ASSERT_TRUE(store().ReplaceEvent(old).has_value());
  refuse("DELETE", "test__events");
  const nostr::Event newer = makeEvent(1, 10002, 2000);
  base::Status st;
  EXPECT_EQ(LoggedMessages([&] { st = store().ReplaceEvent(newer); }),
            Lines{"Failed to delete event " + nostr::Hex(old.id) + ", replaced by " +
                  nostr::Hex(newer.id) + " in test__events: refused"});
  EXPECT_TRUE(st.has_value()) << st.error().Text();

  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{10002};
  EXPECT_EQ(found(f), 2u);
}

TEST_F(StoreFailuresTest, DeleteEventsGoesPastAFailureAndCountsThem) {
  const nostr::Event a = makeEvent(1, 1, 1000);
  const nostr::Event kept = makeEvent(1, 1, 1001);
  const nostr::Event b = makeEvent(1, 1, 1002);
  for (const auto& ev : {a, kept, b}) save(ev);
  exec("CREATE TRIGGER refuse BEFORE DELETE ON test__events WHEN OLD.id = '" + nostr::Hex(kept.id) +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");

  const std::vector<nostr::ID> all = {a.id, kept.id, b.id};
  auto st = store().DeleteEvents(all);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "failed to delete 1 of 3 events: refused");
  EXPECT_EQ(testing::ids(query(nostr::Filter{})), std::vector<nostr::ID>{kept.id});

  EXPECT_TRUE(store().DeleteEvents(std::vector<nostr::ID>{a.id, b.id}).has_value());
}

TEST_F(StoreFailuresTest, AFailedReadEndsItsAnswerAndIsLogged) {
  save(makeEvent(1, 1, 1000, {{"t", "a"}}));
  exec("DROP TABLE test__event_tags");
  nostr::Filter byTag;
  byTag.tags["t"] = {"a"};
  size_t n = 99;
  EXPECT_EQ(LoggedMessages([&] { n = found(byTag); }),
            Lines{"Failed to read test__events: no such table: test__event_tags"});
  EXPECT_EQ(n, 0u);

  size_t rows = 0;
  const auto count = [&](const EventStore::IDRow&) {
    ++rows;
    return true;
  };
  EXPECT_EQ(LoggedMessages([&] { store().QueryIDs(byTag, 0, count); }),
            Lines{"Failed to read test__events: no such table: test__event_tags"});
  EXPECT_EQ(rows, 0u);
}

}  // namespace
}  // namespace pylon

// The SQL path (BuildQuery through EventStore) against the protocol's own
// matching: whatever a store answers for a filter is, after every change,
// what nostr::Matches over the stored events gives, in the store's order
// and under its limits.

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "pylon/store/events.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

using testing::key;
using testing::makeEvent;

// The search rule of each path, said plainly. Without the full-text table
// a search is a substring of the content, ASCII letters in either case;
// with it, every word of the search is a word of the content, where words
// are runs of letters and digits compared without case. The searches used
// here are plain words, which the full-text engine reads as such.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::set<std::string> words(std::string_view s) {
  std::set<std::string> out;
  std::string word;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.insert(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.insert(std::move(word));
  return out;
}

bool searchFinds(bool fullText, std::string_view search, std::string_view content) {
  if (search.empty()) return true;
  if (!fullText) return lower(content).find(lower(search)) != std::string::npos;
  const std::set<std::string> have = words(content);
  for (const auto& w : words(search))
    if (!have.contains(w)) return false;
  return true;
}

// The first bytes of each id, to name events in a failure.
std::vector<std::string> shortIDs(const std::vector<nostr::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(nostr::Hex(e.id).substr(0, 8));
  return out;
}

struct Stored {
  nostr::Event event;
  int seq;  // order of storage
};

// What the store should visit: the matches, newest first and, among equal
// times, the one stored last first.
std::vector<nostr::Event> expected(const std::vector<Stored>& stored, const nostr::Filter& f,
                                   bool fullText) {
  std::vector<const Stored*> hits;
  for (const auto& s : stored)
    if (nostr::Matches(f, s.event) && searchFinds(fullText, f.search, s.event.content))
      hits.push_back(&s);
  std::sort(hits.begin(), hits.end(), [](const Stored* a, const Stored* b) {
    if (a->event.createdAt != b->event.createdAt) return a->event.createdAt > b->event.createdAt;
    return a->seq > b->seq;
  });
  std::vector<nostr::Event> out;
  for (const Stored* s : hits) out.push_back(s->event);
  return out;
}

// Without lastStoredFirst the order among equal times is not fixed: `got`
// must be `limit` (all, when negative) of `want`, each once, newest first,
// with the times of the newest `limit` of them.
::testing::AssertionResult newestOf(const std::vector<nostr::ID>& gotIDs,
                                    const std::vector<nostr::Timestamp>& gotTimes,
                                    const std::vector<nostr::Event>& want, int64_t limit) {
  const size_t n = limit < 0 ? want.size() : std::min(want.size(), static_cast<size_t>(limit));
  if (gotIDs.size() != n)
    return ::testing::AssertionFailure() << gotIDs.size() << " visited, " << n << " expected";
  std::set<nostr::ID> wanted, seen;
  for (const auto& e : want) wanted.insert(e.id);
  for (size_t i = 0; i < n; ++i) {
    const std::string name = nostr::Hex(gotIDs[i]).substr(0, 8);
    if (!wanted.contains(gotIDs[i]))
      return ::testing::AssertionFailure() << "#" << i << " " << name << " does not match";
    if (!seen.insert(gotIDs[i]).second)
      return ::testing::AssertionFailure() << "#" << i << " " << name << " visited twice";
    if (gotTimes[i] != want[i].createdAt)
      return ::testing::AssertionFailure()
             << "#" << i << " at " << gotTimes[i] << ", expected " << want[i].createdAt;
  }
  return ::testing::AssertionSuccess();
}

class QueryMatchesTest : public testing::StoreTest {};

// Random events over small sets of values (times before 1970 and equal
// times, tags of one letter and of several, tags without a value or with
// more, values that differ only in case, empty values, quotes, control
// bytes and bytes that are not UTF-8) and
// random filters (absent, empty and repeated lists, several tag
// conditions, bounds, limits, searches), with deletions between them. Two
// stores hold the same events, one searching through the full-text table
// and one without it.
TEST_F(QueryMatchesTest, StoreFindsWhatMatchesFinds) {
  std::mt19937 rng(29);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto one = [&](const auto& list) { return list[pick(std::size(list))]; };

  const nostr::Timestamp times[] = {-9007199254740991, -3, -1, 0, 1, 2, 3, 1700000000};
  const nostr::Kind kinds[] = {1, 7, 1111, 40000, 65535};
  const char* tagNames[] = {"t", "T", "p", "emoji", "title"};
  const char* values[] = {"0",        "1",    "x",    "X",     "",     "a b",
                          "\xc3\xa9", "it's", "\xff", "\"q\\", "\x01", "<&>"};
  // A value with a NUL byte only under one-letter names: SQLite's JSON
  // functions end a string at its NUL, so the condition on a longer name
  // (read from the tags JSON) sees "a" where the event has "a\0b".
  const std::string withNul("a\0b", 3);
  auto value = [&](std::string_view name) {
    return name.size() == 1 && pick(8) == 0 ? withNul : std::string(one(values));
  };
  const char* vocabulary[] = {"apple", "apples", "Pear", "plum", "fig", "x1"};
  const char* searches[] = {"apple", "APPLE", "pple", "pear plum", "apples fig", "x1", "kiwi"};

  auto fullText = newStore("test");
  auto plain = newStore("plain", false);
  ASSERT_TRUE(fullText->FTSAvailable());
  ASSERT_FALSE(plain->FTSAvailable());
  const SqliteEventStore* stores[] = {fullText.get(), plain.get()};

  std::vector<Stored> stored;
  std::vector<nostr::ID> gone;  // deleted ids, asked for again
  int seq = 0;

  auto randomEvent = [&] {
    nostr::Tags tags;
    for (size_t i = pick(5); i > 0; --i) {
      const std::string name = one(tagNames);
      const size_t shape = pick(8);
      if (shape == 0)
        tags.push_back({name});
      else if (shape == 1)
        tags.push_back({name, value(name), value(name)});
      else
        tags.push_back({name, value(name)});
    }
    std::string content;
    for (size_t i = pick(4); i > 0; --i) {
      if (!content.empty()) content += pick(2) ? " " : ", ";
      content += one(vocabulary);
    }
    return makeEvent(static_cast<int>(1 + pick(3)), one(kinds), one(times), std::move(tags),
                     std::move(content));
  };
  auto randomFilter = [&] {
    nostr::Filter f;
    auto list = [&](auto make) {
      using T = decltype(make());
      std::vector<T> v;
      for (size_t i = pick(4); i > 0; --i) v.push_back(make());
      return v;
    };
    if (pick(5) == 0)
      f.ids = list([&]() -> nostr::ID {
        if (!gone.empty() && pick(4) == 0) return one(gone);
        if (stored.empty() || pick(5) == 0) return makeEvent(9, 1, 1).id;
        return stored[pick(stored.size())].event.id;
      });
    if (pick(3) == 0) f.authors = list([&] { return key(static_cast<int>(1 + pick(4))); });
    if (pick(2) == 0) f.kinds = list([&] { return pick(6) == 0 ? nostr::Kind{2} : one(kinds); });
    for (const char* name : tagNames)
      if (pick(4) == 0) f.tags[name] = list([&] { return value(name); });
    if (pick(4) == 0) f.since = one(times);
    if (pick(4) == 0) f.until = one(times);
    if (pick(3) == 0) f.limit = static_cast<int64_t>(1 + pick(6));
    if (pick(12) == 0) {
      f.limit = 0;
      f.limitZero = true;
    }
    if (pick(4) == 0) f.search = one(searches);
    return f;
  };

  int nonEmpty = 0;
  for (int step = 0; step < 400; ++step) {
    if (stored.empty() || pick(5) != 0) {
      nostr::Event ev = randomEvent();
      // Small sets of values make the same event again now and then.
      const bool again = std::any_of(stored.begin(), stored.end(),
                                     [&](const Stored& s) { return s.event.id == ev.id; });
      for (auto* s : {fullText.get(), plain.get()}) {
        auto st = s->SaveEvent(ev);
        if (again)
          ASSERT_TRUE(!st.has_value() && st.error().Is(ErrDupEvent()));
        else
          ASSERT_TRUE(st.has_value()) << st.error().Text();
      }
      if (!again) stored.push_back({std::move(ev), seq++});
    } else {
      const size_t k = pick(stored.size());
      for (auto* s : {fullText.get(), plain.get()})
        ASSERT_TRUE(s->DeleteEvent(stored[k].event.id).has_value());
      gone.push_back(stored[k].event.id);
      stored.erase(stored.begin() + static_cast<long>(k));
    }

    for (int n = 0; n < 6; ++n) {
      const nostr::Filter f = randomFilter();
      const int64_t maxLimit = std::array<int64_t, 3>{0, 3, 1000}[pick(3)];
      for (const SqliteEventStore* s : stores) {
        const std::string where = "step " + std::to_string(step) + ", " +
                                  (s == fullText.get() ? "full-text" : "plain") + " store, " +
                                  nostr::String(f) + ", maxLimit " + std::to_string(maxLimit);
        const std::vector<nostr::Event> want = expected(stored, f, s->FTSAvailable());
        if (!want.empty()) ++nonEmpty;

        // QueryEvents: no limit is every match, a limit above maxLimit is
        // lowered to it, "limit":0 is nothing.
        int64_t limit = f.limitZero ? 0 : f.limit > 0 ? f.limit : -1;
        if (maxLimit > 0 && limit > maxLimit) limit = maxLimit;
        std::vector<nostr::Event> inOrder = want;
        if (limit >= 0 && inOrder.size() > static_cast<size_t>(limit)) inOrder.resize(limit);
        const std::vector<nostr::Event> got = query(*s, f, maxLimit, true);
        ASSERT_EQ(shortIDs(got), shortIDs(inOrder)) << where;
        ASSERT_TRUE(got == inOrder) << where << ": the events read back differ";

        std::vector<nostr::ID> gotIDs;
        std::vector<nostr::Timestamp> gotTimes;
        for (const auto& e : query(*s, f, maxLimit)) {
          gotIDs.push_back(e.id);
          gotTimes.push_back(e.createdAt);
        }
        ASSERT_TRUE(newestOf(gotIDs, gotTimes, want, limit)) << where;

        // QueryIDs: the same matches, with maxLimit a bound without a
        // limit too.
        int64_t idLimit = f.limitZero ? 0 : f.limit > 0 ? f.limit : -1;
        if (maxLimit > 0 && (idLimit < 0 || idLimit > maxLimit)) idLimit = maxLimit;
        gotIDs.clear();
        gotTimes.clear();
        s->QueryIDs(f, maxLimit, [&](const EventStore::IDRow& row) {
          gotIDs.push_back(row.id);
          gotTimes.push_back(row.createdAt);
          return true;
        });
        ASSERT_TRUE(newestOf(gotIDs, gotTimes, want, idLimit)) << where;

        // CountEvents: every match, capped by the filter's own limit.
        auto count = s->CountEvents(f);
        ASSERT_TRUE(count.has_value()) << where;
        const size_t cap = f.limit > 0 ? static_cast<size_t>(f.limit) : want.size();
        ASSERT_EQ(*count, std::min(want.size(), cap)) << where;
      }
    }
  }
  // The filters found something often enough to be worth the name.
  EXPECT_GT(nonEmpty, 500);
}

}  // namespace
}  // namespace pylon

#include "pylon/cluster/pg_catalog.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pylon/config/config.hpp"
#include "tests/pylon/store/pg/pg_fixture.hpp"

namespace pylon {
namespace {

constexpr char kSecret[] = "0000000000000000000000000000000000000000000000000000000000000001";

std::string toml(std::string_view host, std::string_view schema, std::string_view name = "") {
  return fmt::format("host = \"{}\"\nschema = \"{}\"\nsecret = \"{}\"\n[info]\nname = \"{}\"\n",
                     host, schema, kSecret, name);
}

// Two nodes of one cluster: a catalog each, on one database.
class CatalogTest : public pg::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (auto* node : {&a_, &b_}) {
      auto c = PgCatalog::Open(server_->Url());
      ASSERT_TRUE(c) << c.error().Text();
      *node = std::move(*c);
    }
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    PgTest::TearDown();
  }

  std::unique_ptr<PgCatalog> a_, b_;
};

TEST_F(CatalogTest, WritesCompareTheVersionTheyRead) {
  auto v1 = a_->Put("one.toml", toml("one.test", "one"), kCreate);
  ASSERT_TRUE(v1) << v1.error().Text();
  auto again = b_->Put("one.toml", toml("one.test", "one"), kCreate);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(CatalogExists()));

  auto read = b_->Get("one.toml");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text, toml("one.test", "one"));
  EXPECT_EQ((*read)->version, *v1);

  // Both nodes read v1; the first write wins, the second is told.
  auto v2 = a_->Put("one.toml", toml("one.test", "one", "by a"), *v1);
  ASSERT_TRUE(v2) << v2.error().Text();
  EXPECT_GT(*v2, *v1);
  auto lost = b_->Put("one.toml", toml("one.test", "one", "by b"), *v1);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(CatalogConflict()));
  EXPECT_EQ((*b_->Get("one.toml"))->text, toml("one.test", "one", "by a"));

  auto absent = b_->Put("two.toml", toml("two.test", "two"), *v2);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(CatalogNotFound()));

  ASSERT_TRUE(b_->Remove("one.toml"));
  auto gone = a_->Remove("one.toml");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(CatalogNotFound()));
  EXPECT_FALSE(*a_->Get("one.toml"));
}

TEST_F(CatalogTest, HostsAndTablePrefixesAreUniqueAcrossNodes) {
  ASSERT_TRUE(a_->Put("one.toml", toml("one.test", "Relay One"), kCreate));
  struct Case {
    std::string text;
    std::string failure;  // empty: written
  };
  const Case cases[] = {
      {toml("one.test", "two"), "host is already in use"},
      // Two spellings of one table prefix.
      {toml("two.test", "relay-one"), "schema is already in use"},
      {toml("one.test", "relay one"), "schema is already in use"},
      {"schema = \"x\"\n", "host is required"},
      {toml("two.test", "two"), ""},
  };
  for (const auto& c : cases) {
    auto put = b_->Put("two.toml", c.text, kCreate);
    if (c.failure.empty()) {
      EXPECT_TRUE(put) << put.error().Text();
    } else {
      ASSERT_FALSE(put) << c.text;
      EXPECT_EQ(put.error().Text(), c.failure) << c.text;
    }
  }
  // A file keeps its own host and prefix when it is rewritten.
  auto one = *a_->Get("one.toml");
  EXPECT_TRUE(b_->Put("one.toml", toml("one.test", "Relay One", "renamed"), one->version));
}

// Nodes creating files that name one host at the same moment: one wins.
TEST_F(CatalogTest, RacingCreatesOfOneHostLeaveOneFile) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string host = fmt::format("race{}.test", round);
    base::Result<int64_t> results[2] = {base::Fail("not run"), base::Fail("not run")};
    std::thread ta([&] { results[0] = a_->Put("a" + host, toml(host, "a" + host), kCreate); });
    std::thread tb([&] { results[1] = b_->Put("b" + host, toml(host, "b" + host), kCreate); });
    ta.join();
    tb.join();
    EXPECT_EQ(int(results[0].has_value()) + int(results[1].has_value()), 1) << host;
    for (const auto& r : results) {
      if (!r) {
        EXPECT_TRUE(r.error().Is(CatalogHostInUse())) << r.error().Text();
      }
    }
  }
}

// Two nodes editing different fields of one file at once: every edit of
// both is kept.
TEST_F(CatalogTest, ConcurrentEditsAreNeverLost) {
  ASSERT_TRUE(a_->Put("one.toml", toml("one.test", "one"), kCreate));
  constexpr int kEdits = 30;
  auto edit = [](TenantCatalog& catalog, std::string Config::InfoSection::*field, char tag) {
    for (int i = 0; i < kEdits; ++i) {
      base::Status st;
      // A writer that loses every attempt is told to try again.
      do {
        st = EditCatalogFile(catalog, "one.toml",
                             [&](Config& c) { c.Info.*field += fmt::format("{}{} ", tag, i); });
      } while (!st && st.error().Is(CatalogConflict()));
      ASSERT_TRUE(st) << st.error().Text();
    }
  };
  std::thread ta([&] { edit(*a_, &Config::InfoSection::Name, 'a'); });
  std::thread tb([&] { edit(*b_, &Config::InfoSection::Description, 'b'); });
  ta.join();
  tb.join();
  auto c = DecodeConfig((*a_->Get("one.toml"))->text);
  ASSERT_TRUE(c);
  std::string names, descriptions;
  for (int i = 0; i < kEdits; ++i) {
    names += fmt::format("a{} ", i);
    descriptions += fmt::format("b{} ", i);
  }
  EXPECT_EQ(c->Info.Name, names);
  EXPECT_EQ(c->Info.Description, descriptions);
  EXPECT_EQ(c->Secret, kSecret);
}

// A follower hears of every write and removal on another node, by name,
// after a first call with no names; the stamp moves with each, and a stamp
// that differs from what was applied is a call with no names.
TEST_F(CatalogTest, FollowHearsOtherNodesWrites) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;
  std::thread follower([&] {
    a_->Follow(
        [&](const std::vector<std::string>& names) {
          std::lock_guard lock(mu);
          calls.push_back(names);
          cv.notify_all();
        },
        [] { return CatalogStamp{}; }, [](const base::Error& e) { ADD_FAILURE() << e.Text(); });
  });
  auto heard = [&](const std::string& name) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& c : calls)
        for (const auto& n : c)
          if (n == name) return true;
      return false;
    });
  };
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !calls.empty(); }));
    EXPECT_TRUE(calls[0].empty());
  }
  auto before = b_->Stamp();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (CatalogStamp{.count = 0, .maxVersion = 0}));
  auto v = b_->Put("one.toml", toml("one.test", "one"), kCreate);
  ASSERT_TRUE(v);
  EXPECT_TRUE(heard("one.toml"));
  EXPECT_EQ(*b_->Stamp(), (CatalogStamp{.count = 1, .maxVersion = *v}));
  ASSERT_TRUE(b_->Put("two.toml", toml("two.test", "two"), kCreate));
  EXPECT_TRUE(heard("two.toml"));
  ASSERT_TRUE(b_->Remove("one.toml"));
  auto after = b_->Stamp();
  EXPECT_EQ(after->count, 1);
  // The follower's caller has applied nothing, so the next check of the
  // stamp asks it to compare everything.
  {
    std::unique_lock lock(mu);
    const size_t seen = calls.size();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (size_t i = seen; i < calls.size(); ++i)
        if (calls[i].empty()) return true;
      return false;
    }));
  }
  a_->StopFollowing();
  follower.join();
}

}  // namespace
}  // namespace pylon

// Duties held by advisory locks on a throwaway PostgreSQL: two "nodes" are
// two Duties with connections of their own.
#include "pylon/cluster/duties.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/pylon/store/pg/pg_fixture.hpp"

namespace pylon {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNames = {"expiration", "upkeep"};

class DutiesTest : public pg::testing::PgTest {
 public:
  std::unique_ptr<Duties> Node() { return std::make_unique<Duties>(server_->Url(), kNames); }

  // Ends the sessions that hold the duty's lock, as a lost connection does.
  void TerminateHolder(std::string_view duty) {
    const uint64_t key = static_cast<uint64_t>(Duties::Key(duty));
    auto r = conn_->Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND "
        "granted AND classid::bigint = $1 AND objid::bigint = $2",
        pg::Params()
            .Int(static_cast<int64_t>(key >> 32))
            .Int(static_cast<int64_t>(key & 0xffffffff)));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Rows(), 1);
  }
};

void ExpectHolds(const Duties& node, bool held, const std::string& who) {
  for (const auto& name : kNames) EXPECT_EQ(node.Holds(name), held) << who << " " << name;
}

TEST_F(DutiesTest, ExactlyOneNodeHoldsEachDuty) {
  auto a = Node();
  auto b = Node();
  ::testing::internal::CaptureStderr();
  a->Round();
  b->Round();
  b->Round();
  a->Round();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ExpectHolds(*a, true, "a");
  ExpectHolds(*b, false, "b");
  EXPECT_FALSE(a->Holds("push"));  // not one of its duties
  EXPECT_NE(log.find("This node now runs expiration for the cluster\n"), std::string::npos) << log;
  EXPECT_NE(log.find("This node now runs upkeep for the cluster\n"), std::string::npos) << log;
}

// However the holder ends, its session goes and the other node takes its
// duties on its next round.
TEST_F(DutiesTest, AnotherNodeTakesOverWhenTheHolderEnds) {
  struct Case {
    const char* name;
    std::function<void(DutiesTest&, std::unique_ptr<Duties>&)> end;
  };
  const Case cases[] = {
      {"process ends", [](DutiesTest&, std::unique_ptr<Duties>& a) { a.reset(); }},
      {"connection lost",
       [](DutiesTest& t, std::unique_ptr<Duties>&) { t.TerminateHolder("expiration"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Node();
    auto b = Node();
    a->Round();
    b->Round();
    ExpectHolds(*b, false, "b");
    c.end(*this, a);
    // The server lets go of the ended session's locks a moment later.
    b->Round();
    auto holdsAll = [&] {
      for (const auto& name : kNames)
        if (!b->Holds(name)) return false;
      return true;
    };
    for (int i = 0; i < 100 && !holdsAll(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      b->Round();
    }
    ExpectHolds(*b, true, "b");
    if (a) {
      // The old holder learns of the loss on its next round, and taking
      // nothing back, holds nothing.
      ::testing::internal::CaptureStderr();
      a->Round();
      const std::string log = ::testing::internal::GetCapturedStderr();
      ExpectHolds(*a, false, "a");
      EXPECT_NE(log.find("This node no longer runs expiration for the cluster: "),
                std::string::npos)
          << log;
      a->Round();
      ExpectHolds(*a, false, "a");
    }
  }
}

TEST_F(DutiesTest, TheThreadTakesAFreeDutyAndTakesOverALostOne) {
  auto a = Node();
  auto b = Node();
  std::atomic<int> taken{0};
  b->OnTaken([&](std::string_view duty) {
    if (duty == "expiration") ++taken;
  });
  a->Round();
  b->Start();
  TerminateHolder("expiration");
  // Bounded only so that a fault ends the test.
  for (int i = 0; i < 300 && !b->Holds("expiration"); ++i) std::this_thread::sleep_for(100ms);
  ExpectHolds(*b, true, "b");
  EXPECT_EQ(taken.load(), 1);
  b->Stop();
}

TEST(DutiesKeys, AreFixedPerNameAndApart) {
  EXPECT_EQ(Duties::Key("expiration"), Duties::Key("expiration"));
  EXPECT_NE(Duties::Key("expiration"), Duties::Key("upkeep"));
}

}  // namespace
}  // namespace pylon

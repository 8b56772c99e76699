#include "pylon/store/pg/pool.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pylon/store/pg/pg_fixture.hpp"

namespace pylon::pg {
namespace {

using testing::PgTest;

TEST_F(PgTest, PoolHoldsToItsBound) {
  Pool pool(server_->Url(), {.size = 2, .wait = std::chrono::milliseconds(50)});
  auto a = pool.Take();
  auto b = pool.Take();
  ASSERT_TRUE(a && b);
  auto c = pool.Take();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "no database connection came free within 50 ms");
  EXPECT_TRUE(c.error().Is(PoolExhausted()));
  EXPECT_EQ(pool.OpenCount(), 2u);

  // A waiter gets the one given back.
  Pool patient(server_->Url(), {.size = 1, .wait = std::chrono::seconds(60)});
  std::optional<Lease> held(*patient.Take());
  Connection* first = &**held;
  std::thread giver([&] { held.reset(); });
  auto next = patient.Take();
  giver.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(&**next, first);
}

TEST_F(PgTest, PoolEndsWhatALeaseLeftOpen) {
  ASSERT_TRUE(conn_->Script("CREATE TABLE t (n integer)"));
  Pool pool(server_->Url(), {.size = 1});
  {
    auto lease = pool.Take();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec("BEGIN"));
    ASSERT_TRUE((*lease)->Exec("INSERT INTO t VALUES (1)"));
  }
  auto lease = pool.Take();
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->InTransaction());
  auto res = conn_->Exec("SELECT count(*) FROM t");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Int(0, 0), 0);
}

// Connections broken by a server restart are closed when given back, and
// the pool opens new ones in their places.
TEST_F(PgTest, PoolReplacesBrokenConnections) {
  Pool pool(server_->Url(), {.size = 2});
  {
    auto a = pool.Take();
    auto b = pool.Take();
    ASSERT_TRUE(a && b);
  }
  server_->Stop();
  ASSERT_TRUE(server_->Resume());
  for (int i = 0; i < 2; ++i) {
    auto lease = pool.Take();
    ASSERT_TRUE(lease);
    auto res = (*lease)->Exec("SELECT 1");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ConnectionLost())) << res.error().Text();
  }
  EXPECT_EQ(pool.OpenCount(), 0u);
  auto lease = pool.Take();
  ASSERT_TRUE(lease);
  EXPECT_TRUE((*lease)->Exec("SELECT 1"));
}

}  // namespace
}  // namespace pylon::pg

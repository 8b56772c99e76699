#include "pylon/database.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace pylon {
namespace {

class DatabaseTest : public testing::StoreTest {};

TEST_F(DatabaseTest, ConnectionSettings) {
  struct Case {
    const char* pragma;
    std::string want;
  } cases[] = {
      {"PRAGMA journal_mode", "wal"},  {"PRAGMA synchronous", "1"},
      {"PRAGMA cache_size", "1000"},   {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "5000"},
  };
  // Every connection of the pool has them, not just the first.
  auto a = db_->Acquire();
  auto b = db_->Acquire();
  ASSERT_TRUE(a && b);
  for (auto* conn : {&*a, &*b}) {
    for (const auto& c : cases) {
      auto st = (*conn)->Prepare(c.pragma);
      ASSERT_TRUE(st.has_value());
      ASSERT_TRUE(st->Step().value());
      EXPECT_EQ(st->ColumnText(0), c.want) << c.pragma;
    }
  }
}

TEST_F(DatabaseTest, OpenFailure) {
  auto db = Database::Open(dir_ + "/missing/folder/db");
  ASSERT_FALSE(db.has_value());
  EXPECT_FALSE(db.error().Text().empty());
}

TEST_F(DatabaseTest, ConnectionsAreReused) {
  sqlite3* first;
  {
    auto a = db_->Acquire();
    first = (*a)->Handle();
  }
  auto again = db_->Acquire();
  EXPECT_EQ((*again)->Handle(), first);
  auto second = db_->Acquire();
  EXPECT_NE((*second)->Handle(), first) << "a connection in use is never handed out twice";
}

TEST_F(DatabaseTest, CachedStatementNestedOnOneConnection) {
  auto conn = db_->Acquire();
  ASSERT_TRUE(
      (*conn)->Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)").has_value());
  const std::string sql = "SELECT v FROM t ORDER BY v";
  sqlite3_stmt* cached = nullptr;
  {
    auto outer = (*conn)->Prepare(sql);
    ASSERT_TRUE(outer && outer->Step().value());
    cached = outer->Handle();
    {
      auto inner = (*conn)->Prepare(sql);
      ASSERT_TRUE(inner.has_value());
      EXPECT_NE(inner->Handle(), outer->Handle());
      ASSERT_TRUE(inner->Step().value());
      EXPECT_EQ(inner->ColumnInt(0), 1);
    }
    EXPECT_EQ(outer->ColumnInt(0), 1);
    ASSERT_TRUE(outer->Step().value());
    EXPECT_EQ(outer->ColumnInt(0), 2);
  }
  auto reused = (*conn)->Prepare(sql);
  EXPECT_EQ(reused->Handle(), cached) << "the cached statement is reused, from its first row";
  ASSERT_TRUE(reused->Step().value());
  EXPECT_EQ(reused->ColumnInt(0), 1);
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  auto conn = db_->Acquire();
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (v INTEGER)").has_value());
  {
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (1)").has_value());
  }
  {
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ(scalar("SELECT group_concat(v) FROM t"), 2);
}

// A lease given back with a transaction still open must not hand that
// transaction to the next user.
TEST_F(DatabaseTest, LeaseEndsOpenTransaction) {
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(
        (*conn)->Exec("CREATE TABLE t (v INTEGER); BEGIN; INSERT INTO t VALUES (1)").has_value());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 0);
  auto conn = db_->Acquire();
  auto tx = Transaction::Begin(**conn);
  EXPECT_TRUE(tx.has_value());
}

}  // namespace
}  // namespace pylon

namespace pylon {
namespace {

// Writes from many threads are committed together; one that fails is
// rolled back alone, the others of its batch stay.
TEST_F(DatabaseTest, WriteBatchesKeepFailuresApart) {
  ASSERT_TRUE(
      db_->Write([](Connection& c) { return c.Exec("CREATE TABLE t (v INTEGER)"); }).has_value());
  constexpr int kThreads = 8, kPerThread = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrongResult{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int v = t * kPerThread + i;
        bool fail = v % 3 == 0;
        auto st = db_->Write([&](Connection& c) -> base::Status {
          if (auto ins = c.Exec("INSERT INTO t VALUES (" + std::to_string(v) + ")"); !ins)
            return ins;
          if (fail) return base::Fail("refused " + std::to_string(v));
          return {};
        });
        if (st.has_value() == fail || (!st && st.error().Text() != "refused " + std::to_string(v)))
          ++wrongResult;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongResult.load(), 0);
  int total = kThreads * kPerThread;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), total - (total + 2) / 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t WHERE v % 3 = 0"), 0);
}

}  // namespace
}  // namespace pylon

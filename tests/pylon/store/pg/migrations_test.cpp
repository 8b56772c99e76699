#include "pylon/store/pg/migrations.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pylon/store/pg/pg_fixture.hpp"

namespace pylon::pg {
namespace {

using testing::PgTest;

int64_t count(Connection& conn, const char* sql) {
  auto res = conn.Exec(sql);
  EXPECT_TRUE(res) << res.error().Text();
  return res ? res->Int(0, 0) : -1;
}

TEST_F(PgTest, MigrationsApplyOnce) {
  for (int run = 0; run < 2; ++run) {
    // The server's notices ("already exists, skipping") stay out of the log.
    ::testing::internal::CaptureStderr();
    auto version = Migrate(*conn_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(version) << version.error().Text();
    EXPECT_EQ(*version, SchemaVersion());
  }
  EXPECT_EQ(SchemaVersion(), 3);
  EXPECT_EQ(count(*conn_, "SELECT count(*) FROM schema_migrations WHERE version = 1"), 1);
  EXPECT_EQ(count(*conn_, "SELECT count(*) FROM schema_migrations"), 3);

  // One set of relations whatever the number of tenants.
  const char* relations[] = {"tenants",
                             "events",
                             "event_tags",
                             "events_pkey",
                             "events_created_at_id",
                             "events_pubkey_kind_created_at",
                             "events_kind_created_at",
                             "events_address",
                             "events_search",
                             "event_tags_key_value_created_at",
                             "tenant_files",
                             "tenant_files_host_key",
                             "tenant_files_slug_key"};
  for (const char* name : relations) {
    auto res = conn_->Exec("SELECT count(*) FROM pg_class WHERE relname = $1", Params().Text(name));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Int(0, 0), 1) << name;
  }
  EXPECT_EQ(count(*conn_,
                  "SELECT count(*) FROM pg_am a JOIN pg_class c ON c.relam = a.oid "
                  "WHERE c.relname = 'events_search' AND a.amname = 'gin'"),
            1);
}

// Processes starting at once against one empty database: each migrates on
// a connection of its own, and exactly one applies the schema.
TEST_F(PgTest, ConcurrentMigrationsOfOneEmptyDatabaseAllSucceed) {
  constexpr int kStarters = 6;
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < kStarters; ++i) {
    auto conn = Connection::Open(server_->Url());
    ASSERT_TRUE(conn) << conn.error().Text();
    conns.push_back(std::move(*conn));
  }
  std::atomic<int> ready{0};
  std::vector<base::Result<int>> results(kStarters, base::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarters; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kStarters) std::this_thread::yield();
      results[i] = Migrate(*conns[i]);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, SchemaVersion());
  }
  EXPECT_EQ(count(*conn_, "SELECT count(*) FROM schema_migrations"), SchemaVersion());
  EXPECT_EQ(count(*conn_, "SELECT count(*) FROM pg_class WHERE relname = 'events'"), 1);
}

// A failing migration leaves nothing of itself and says which it was.
TEST_F(PgTest, AFailedMigrationLeavesNothing) {
  ASSERT_TRUE(conn_->Script("CREATE TABLE event_tags (x integer)"));
  auto version = Migrate(*conn_);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Text(), "migration 1 failed: relation \"event_tags\" already exists");
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(count(*conn_,
                  "SELECT count(*) FROM pg_class WHERE relname IN ('events', "
                  "'tenants', 'schema_migrations')"),
            0);
}

}  // namespace
}  // namespace pylon::pg

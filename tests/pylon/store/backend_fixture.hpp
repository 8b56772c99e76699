#pragma once
// The event store tests that hold for every backend, run once on each:
// TEST_P on BackendTest, INSTANTIATE_BACKENDS(Name) once per file. The
// SQLite store is the one StoreTest makes; the PostgreSQL one is in a
// throwaway server of the test's own (skipped when PostgreSQL is not
// installed).

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "pylon/store/events.hpp"
#include "pylon/store/pg_backend.hpp"
#include "pylon/store/pg_events.hpp"
#include "tests/pylon/store/store_fixture.hpp"
#include "tests/support/postgres_server.hpp"

namespace pylon::testing {

enum class Backend { kSqlite, kPostgres };

inline void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::kSqlite ? "SQLite" : "PostgreSQL");
}

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "SQLite" : "PostgreSQL";
}

class BackendTest : public StoreTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!postgres()) return;
    if (!test_pg::Available()) GTEST_SKIP() << test_pg::kMissing;
    auto server = test_pg::Server::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto backend = PgBackend::Open(server_->Url());
    ASSERT_TRUE(backend) << backend.error().Text();
    pg_ = std::move(*backend);
  }
  void TearDown() override {
    events_.reset();
    pg_.reset();
    StoreTest::TearDown();
  }

  bool postgres() const { return GetParam() == Backend::kPostgres; }

  // A store of tenant `tenant` on the test's backend, initialised.
  std::shared_ptr<EventStore> open(const std::string& tenant = "test") {
    if (!postgres()) return newStore(tenant);
    auto opened = pg_->OpenStore(
        tenant, config_, [this](const nostr::Event& ev) { broadcasts_.push_back(ev); },
        storeOptions_);
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    if (!opened) return nullptr;
    auto st = (*opened)->Init();
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return *opened;
  }
  // These hide StoreTest's, which are the SQLite store's.
  EventStore& store() {
    if (!events_) events_ = open();
    return *events_;
  }
  void save(const nostr::Event& ev) {
    auto st = store().SaveEvent(ev);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  std::vector<nostr::Event> query(const nostr::Filter& f, int64_t maxLimit = 0) {
    return StoreTest::query(store(), f, maxLimit);
  }
  using StoreTest::query;

  // How many event rows and tag rows the test tenant has.
  int64_t eventRows() { return rows("events"); }
  int64_t tagRows() { return rows("event_tags"); }

  std::unique_ptr<test_pg::Server> server_;
  std::shared_ptr<PgBackend> pg_;
  std::shared_ptr<EventStore> events_;

 private:
  int64_t rows(const std::string& table) {
    store();
    if (!postgres()) return scalar("SELECT COUNT(*) FROM test__" + table);
    auto conn = pg_->Pool().Take();
    EXPECT_TRUE(conn.has_value());
    auto r = (*conn)->Exec("SELECT count(*) FROM " + table + " WHERE tenant = $1",
                           pg::Params().Int(static_cast<const PgEventStore&>(store()).TenantID()));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->Int(0, 0) : -1;
  }
};

#define INSTANTIATE_BACKENDS(Name)                                                                 \
  INSTANTIATE_TEST_SUITE_P(                                                                        \
      Backends, Name,                                                                              \
      ::testing::Values(::pylon::testing::Backend::kSqlite, ::pylon::testing::Backend::kPostgres), \
      ::pylon::testing::BackendName)

}  // namespace pylon::testing

#pragma once
// A test with a throwaway PostgreSQL server of its own and one connection
// to its database; skipped when PostgreSQL is not installed.

#include <memory>

#include <gtest/gtest.h>

#include "pylon/store/pg/pg.hpp"
#include "tests/support/postgres_server.hpp"

namespace pylon::pg::testing {

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_pg::Available()) GTEST_SKIP() << test_pg::kMissing;
    auto server = test_pg::Server::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto conn = Connection::Open(server_->Url());
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
  }

  // conn_ goes before the server stops.
  void TearDown() override { conn_.reset(); }

  std::unique_ptr<test_pg::Server> server_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace pylon::pg::testing

#include "pylon/store/pg/pg.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/pylon/store/pg/pg_fixture.hpp"

namespace pylon::pg {
namespace {

using testing::PgTest;

TEST_F(PgTest, StatementErrorsCarryTheServersText) {
  ASSERT_TRUE(conn_->Script("CREATE TABLE t (id integer PRIMARY KEY)"));
  ASSERT_TRUE(conn_->Exec("INSERT INTO t VALUES ($1)", Params().Int(1)));
  struct Case {
    const char* sql;
    const char* text;
    const base::Error* cause;
  } cases[] = {
      {"SELECT * FROM missing", "relation \"missing\" does not exist", nullptr},
      {"SELEC 1", "syntax error at or near \"SELEC\"", nullptr},
      {"INSERT INTO t VALUES (1)", "duplicate key value violates unique constraint \"t_pkey\"",
       &UniqueViolation()},
  };
  for (const auto& c : cases) {
    for (bool prepared : {false, true}) {
      auto res = prepared ? conn_->ExecPrepared(c.sql) : conn_->Exec(c.sql);
      ASSERT_FALSE(res) << c.sql;
      EXPECT_EQ(res.error().Text(), c.text) << c.sql;
      if (c.cause != nullptr) {
        EXPECT_TRUE(res.error().Is(*c.cause)) << c.sql;
      }
    }
  }
  // The connection stays usable after each.
  auto res = conn_->Exec("SELECT count(*) FROM t");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Int(0, 0), 1);
}

// Values go as parameters, never into the text, so quotes and zero bytes
// arrive as they are; both result formats read them back alike.
TEST_F(PgTest, ValuesRoundTripAsParameters) {
  ASSERT_TRUE(conn_->Script("CREATE TABLE v (t text, b bytea, i bigint, k integer)"));
  const std::string text = "it's \"quoted\"; DROP TABLE v; -- \xC3\xA9\xF0\x9F\x98\x80";
  const std::string bytes("\x00\x01'\\x\xff", 6);
  struct Case {
    int64_t i;
    int64_t k;
  } cases[] = {{std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::min()},
               {std::numeric_limits<int64_t>::min(), -1},
               {0, 30023}};
  for (const auto& c : cases)
    ASSERT_TRUE(conn_->ExecPrepared("INSERT INTO v VALUES ($1, $2, $3, $4)",
                                    Params().Text(text).Bytes(bytes).Int(c.i).Int(c.k)));
  ASSERT_TRUE(
      conn_->Exec("INSERT INTO v VALUES ($1, $2, $3, $4)", Params().Null().Null().Null().Null()));
  for (Format format : {Format::kText, Format::kBinary}) {
    auto res = conn_->Exec("SELECT t, b, i, k FROM v ORDER BY i NULLS LAST", {}, format);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->Rows(), 4);
    const Case sorted[] = {cases[1], cases[2], cases[0]};
    for (int row = 0; row < 3; ++row) {
      EXPECT_EQ(res->Text(row, 0), text);
      EXPECT_EQ(res->Bytes(row, 1), bytes);
      EXPECT_EQ(res->Int(row, 2), sorted[row].i);
      EXPECT_EQ(res->Int(row, 3), sorted[row].k);
    }
    for (int column = 0; column < 4; ++column) EXPECT_TRUE(res->IsNull(3, column));
  }
  auto count = conn_->Exec("SELECT count(*) FROM v WHERE t = $1", Params().Text(text));
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int(0, 0), 3);
}

TEST_F(PgTest, PipelineSendsAHundredInsertsInOneSync) {
  ASSERT_TRUE(conn_->Script("CREATE TABLE p (n integer PRIMARY KEY)"));
  auto pipe = Pipeline::Enter(*conn_);
  ASSERT_TRUE(pipe) << pipe.error().Text();
  EXPECT_TRUE(conn_->InPipeline());
  ASSERT_TRUE(pipe->Send("BEGIN"));
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(pipe->Send("INSERT INTO p VALUES ($1)", Params().Int(i)));
  ASSERT_TRUE(pipe->Send("COMMIT"));
  auto results = pipe->Sync();
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), 102u);
  for (const auto& r : *results) {
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ((*results)[1]->Affected(), 1);

  // The next group in the same pipeline.
  ASSERT_TRUE(pipe->Send("SELECT count(*), sum(n) FROM p"));
  auto sums = pipe->Sync();
  ASSERT_TRUE(sums);
  ASSERT_EQ(sums->size(), 1u);
  EXPECT_EQ((*sums)[0]->Int(0, 0), 100);
  EXPECT_EQ((*sums)[0]->Int(0, 1), 99 * 100 / 2);
}

// The statements of one sync run as one transaction: one that fails
// undoes the ones before it and the server skips the ones after.
TEST_F(PgTest, PipelineFailureSkipsTheRestOfItsSync) {
  ASSERT_TRUE(conn_->Script("CREATE TABLE p (n integer PRIMARY KEY)"));
  {
    auto pipe = Pipeline::Enter(*conn_);
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(pipe->Send("INSERT INTO p VALUES ($1)", Params().Int(1)));
    ASSERT_TRUE(pipe->Send("INSERT INTO p VALUES ($1)", Params().Int(1)));
    ASSERT_TRUE(pipe->Send("INSERT INTO p VALUES ($1)", Params().Int(2)));
    auto results = pipe->Sync();
    ASSERT_TRUE(results) << results.error().Text();
    ASSERT_EQ(results->size(), 3u);
    EXPECT_TRUE((*results)[0]);
    ASSERT_FALSE((*results)[1]);
    EXPECT_TRUE((*results)[1].error().Is(UniqueViolation()));
    ASSERT_FALSE((*results)[2]);
    EXPECT_TRUE((*results)[2].error().Is(Pipeline::Skipped()));
    EXPECT_EQ((*results)[2].error().Text(), "not run: an earlier statement of the pipeline failed");
    // Left unsynced: leaving pipeline mode reads these answers first.
    ASSERT_TRUE(pipe->Send("INSERT INTO p VALUES ($1)", Params().Int(7)));
  }
  EXPECT_FALSE(conn_->InPipeline());
  auto res = conn_->Exec("SELECT array_agg(n ORDER BY n)::text FROM p");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Text(0, 0), "{7}");
}

TEST_F(PgTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(conn_->Script("CREATE TABLE t (n integer PRIMARY KEY)"));
  {
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->Exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(conn_->InTransaction());
  {
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->Exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
  }
  {
    // A commit after a failed statement is a rollback, and says so.
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->Exec("INSERT INTO t VALUES (3)"));
    ASSERT_FALSE(conn_->Exec("INSERT INTO t VALUES (2)"));
    auto st = tx->Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "the transaction was rolled back after an earlier error");
  }
  EXPECT_FALSE(conn_->InTransaction());
  auto res = conn_->Exec("SELECT array_agg(n ORDER BY n)::text FROM t");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Text(0, 0), "{2}");
}

TEST_F(PgTest, ConnectionSettings) {
  auto conn = Connection::Open(server_->Url(), {.statementTimeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(conn) << conn.error().Text();
  auto res = (*conn)->Exec(
      "SELECT current_setting('statement_timeout'), current_setting('synchronous_commit'), "
      "current_setting('client_encoding')");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Text(0, 0), "50ms");
  EXPECT_EQ(res->Text(0, 1), "on");
  EXPECT_EQ(res->Text(0, 2), "UTF8");
  auto slow = (*conn)->Exec("SELECT pg_sleep(10)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "canceling statement due to statement timeout");
  EXPECT_TRUE(slow.error().Is(QueryCanceled()));
  EXPECT_TRUE((*conn)->Ok());
}

TEST_F(PgTest, ALostServerIsConnectionLost) {
  server_->Stop();
  auto res = conn_->Exec("SELECT 1");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ConnectionLost())) << res.error().Text();
  EXPECT_FALSE(conn_->Ok());

  auto refused = Connection::Open(server_->Url());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ConnectionLost()));
  EXPECT_EQ(refused.error().Text(), "connection to server at \"127.0.0.1\", port " +
                                        std::to_string(server_->Port()) +
                                        " failed: Connection refused");

  ASSERT_TRUE(server_->Resume());
  auto again = Connection::Open(server_->Url());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Exec("SELECT 1"));
}

}  // namespace
}  // namespace pylon::pg

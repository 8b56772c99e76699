#include "pylon/store/pg/search.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pylon/store/pg/migrations.hpp"
#include "pylon/store/query.hpp"
#include "tests/pylon/store/pg/pg_fixture.hpp"

namespace pylon::pg {
namespace {

using testing::PgTest;

const std::vector<std::string> kContents = {
    "Café au lait",                      // 0
    "cafe",                              // 1
    "straße",                            // 2
    "STRASSE",                           // 3
    "foo_bar",                           // 4
    "foo-bar baz",                       // 5
    "see https://example.com/path?q=1",  // 6
    "nostr:npub1abc and more",           // 7
    "日本語テキスト",                    // 8
    "Ünïcödé",                           // 9
    "hello🙂world",                    // 10
    "ΣΊΣΥΦΟΣ",                           // 11
    "x1.5y",                             // 12
    "bar foo",                           // 13
    "it's a test, isn't it?",            // 14
    "",                                  // 15
};

// Which of kContents a search matches, in the SQLite store's way: the text
// as a full-text query, or as quoted words when it is not a valid one.
std::vector<int> sqliteMatches(sqlite3* db, const std::string& search) {
  std::vector<int> out;
  for (bool quoted : {false, true}) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid - 1 FROM f WHERE f MATCH ? ORDER BY rowid", -1,
                                 &st, nullptr),
              SQLITE_OK);
    const std::string q = quoted ? QuoteSearchWords(search) : search;
    sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) return out;
    out.clear();
  }
  return out;
}

TEST_F(PgTest, SearchMatchesTheSqliteStore) {
  ASSERT_TRUE(Migrate(*conn_));
  ASSERT_TRUE(conn_->Exec("INSERT INTO tenants (slug) VALUES ('a'), ('b')"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE VIRTUAL TABLE f USING fts5(content)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (size_t i = 0; i < kContents.size(); ++i) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO f (rowid, content) VALUES (?, ?)", -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(i) + 1);
    sqlite3_bind_text(st, 2, kContents[i].data(), static_cast<int>(kContents[i].size()),
                      SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    // Tenant b holds the same texts: no search of a's may find them.
    for (int tenant : {1, 2}) {
      auto r = conn_->Exec(
          "INSERT INTO events (tenant, id, pubkey, created_at, kind, tags, content, sig, search) "
          "VALUES ($1, $2, '\\x00', $3, 1, '[]', $4, '\\x00', $5::tsvector)",
          Params()
              .Int(tenant)
              .Bytes(std::string(1, static_cast<char>(i)))
              .Int(static_cast<int64_t>(i))
              .Text(kContents[i])
              .Text(SearchVector(kContents[i])));
      ASSERT_TRUE(r) << kContents[i] << ": " << r.error().Text();
    }
  }

  struct Case {
    const char* search;
    std::vector<int> matches;
  } cases[] = {
      {"cafe", {0, 1}},
      {"CAFÉ", {0, 1}},
      {"café lait", {0}},
      {"strasse", {3}},
      {"straße", {2}},
      {"foo", {4, 5, 13}},
      {"bar", {4, 5, 13}},
      {"foo-bar", {4, 5}},
      {"bar-foo", {13}},
      {"foo baz", {5}},
      {"example", {6}},
      {"example.com", {6}},
      {"https://example.com/path", {6}},
      {"npub1abc", {7}},
      {"nostr:npub1abc", {7}},
      {"日本語テキスト", {8}},
      {"日本語", {}},
      {"unicode", {9}},
      {"hello", {}},
      {"hello🙂world", {10}},
      {"σίσυφος", {11}},
      {"x1", {12}},
      {"5y", {12}},
      {"isn't", {14}},
      {"\"it's\"", {14}},
      {"test, it", {14}},
      {"absent", {}},
      {"cafe absent", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqliteMatches(db, c.search), c.matches) << "SQLite: " << c.search;
    auto query = SearchQuery(c.search);
    ASSERT_TRUE(query) << c.search;
    auto res = conn_->Exec(
        "SELECT coalesce(array_agg(created_at ORDER BY created_at), '{}')::text FROM events "
        "WHERE tenant = 1 AND search @@ $1::tsquery",
        Params().Text(*query));
    ASSERT_TRUE(res) << c.search << ": " << *query << ": " << res.error().Text();
    std::string want = "{";
    for (size_t i = 0; i < c.matches.size(); ++i)
      want += (i > 0 ? "," : "") + std::to_string(c.matches[i]);
    want += "}";
    EXPECT_EQ(res->Text(0, 0), want) << "PostgreSQL: " << c.search << " as " << *query;
  }
  sqlite3_close(db);
}

// What tsvector cannot hold is left out rather than failing the insert.
TEST_F(PgTest, SearchVectorsStayWithinTsvectorBounds) {
  std::string longToken(5000, 'a');
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "w" + std::to_string(i) + " ";
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += "same ";
  for (const std::string& content : {longToken + " short", many, repeated}) {
    auto r = conn_->Exec("SELECT length($1::tsvector)", Params().Text(SearchVector(content)));
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(SearchVector(longToken + " short"), "'short':2");
  EXPECT_EQ(SearchQuery(longToken), std::nullopt);
  EXPECT_EQ(SearchQuery("  !!  "), "");
  EXPECT_EQ(SearchQuery("Foo-bar it's"), "('foo' <-> 'bar') & ('it' <-> 's')");
  EXPECT_EQ(SearchVector("a A a"), "'a':1,2,3");
}

}  // namespace
}  // namespace pylon::pg

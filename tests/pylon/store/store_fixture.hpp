#pragma once
// A fresh database file in a temporary folder, a tenant config with a known
// secret, and event makers, for the event store tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "pylon/config/config.hpp"
#include "pylon/store/database.hpp"
#include "pylon/store/events.hpp"

namespace pylon::testing {

// Runs body(i) for i in [0, threads) on that many threads released together.
inline void Race(int threads, const std::function<void(int)>& body) {
  std::latch start(threads);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  for (auto& t : running) t.join();
}

inline constexpr std::string_view kTenantSecret =
    "0000000000000000000000000000000000000000000000000000000000000007";

inline nostr::SecretKey secret(int n) {
  nostr::SecretKey sk;
  sk.bytes[31] = static_cast<uint8_t>(n);
  sk.bytes[30] = static_cast<uint8_t>(n >> 8);
  return sk;
}

// The public key of secret number `n`, and its hex form.
inline nostr::PubKey key(int n) { return nostr::GetPublicKey(secret(n)); }
inline std::string hex(int n) { return nostr::Hex(key(n)); }

// A signed event by the author with secret number `author`.
inline nostr::Event makeEvent(int author, nostr::Kind kind, nostr::Timestamp createdAt,
                              nostr::Tags tags = {}, std::string content = "") {
  nostr::Event ev;
  ev.kind = kind;
  ev.createdAt = createdAt;
  ev.tags = std::move(tags);
  ev.content = std::move(content);
  EXPECT_TRUE(nostr::Sign(ev, secret(author)).has_value());
  return ev;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pylon-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = Database::Open(dir_ + "/db");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
    std::ofstream(dir_ + "/tenant.toml")
        << "host = \"relay.test\"\nschema = \"test\"\nsecret = \"" << kTenantSecret << "\"\n";
    auto config = LoadConfig(dir_, "tenant.toml");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    config_ = std::make_shared<Config>(std::move(*config));
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A store on the test database, initialised.
  std::unique_ptr<SqliteEventStore> newStore(std::string schema = "test", bool fullText = true) {
    auto store = std::make_unique<SqliteEventStore>(
        config_, Schema{std::move(schema)},
        [this](const nostr::Event& ev) { broadcasts_.push_back(ev); }, db_, storeOptions_);
    if (!fullText) store->TEST_DisableFullText();
    auto st = store->Init();
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return store;
  }
  SqliteEventStore& store() {
    if (!store_) store_ = newStore();
    return *store_;
  }

  std::vector<nostr::Event> query(const EventStore& s, const nostr::Filter& f, int64_t maxLimit = 0,
                                  bool lastStoredFirst = false) {
    std::vector<nostr::Event> out;
    s.QueryEvents(
        f, maxLimit,
        [&](const nostr::Event& ev) {
          out.push_back(ev);
          return true;
        },
        lastStoredFirst);
    return out;
  }
  std::vector<nostr::Event> query(const nostr::Filter& f, int64_t maxLimit = 0) {
    return query(store(), f, maxLimit);
  }

  // One integer from a SQL statement run directly on the database.
  int64_t scalar(const std::string& sql) {
    auto conn = db_->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = (*conn)->Prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Text();
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return st->ColumnInt(0);
  }
  void exec(const std::string& sql) {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn.has_value());
    auto st = (*conn)->Exec(sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Text();
  }

  void save(const nostr::Event& ev) {
    auto st = store().SaveEvent(ev);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  std::string dir_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Config> config_;
  std::unique_ptr<SqliteEventStore> store_;
  std::vector<nostr::Event> broadcasts_;
  // What stores made by newStore watch and mark (as the tenant sets them).
  StoreOptions storeOptions_;
};

inline std::vector<nostr::ID> ids(const std::vector<nostr::Event>& evs) {
  std::vector<nostr::ID> out;
  for (const auto& e : evs) out.push_back(e.id);
  return out;
}

}  // namespace pylon::testing

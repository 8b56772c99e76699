#include "pylon/host/registry.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pylon/host/instance.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace fs = std::filesystem;

namespace pylon {
namespace {

constexpr std::string_view kSecret =
    "0000000000000000000000000000000000000000000000000000000000000007";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pylon-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  RegistryOptions options() const {
    return {
        .configDir = root_ + "/config", .dataDir = root_ + "/data", .mediaDir = root_ + "/media"};
  }

  void writeTenant(const std::string& name, const std::string& host,
                   const std::string& schema = "") {
    fs::create_directories(root_ + "/config");
    std::ofstream(root_ + "/config/" + name)
        << "host = \"" << host << "\"\nschema = \"" << (schema.empty() ? host : schema)
        << "\"\nsecret = \"" << kSecret << "\"\n";
  }

  template <class Pred>
  static bool waitFor(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }

  std::string root_;
};

TEST_F(RegistryTest, LoadsTheFolderAndUnloadsARemovedFile) {
  writeTenant("one.toml", "one.test");
  Registry registry(options());
  auto started = registry.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();

  auto one = registry.Dispatch("one.test");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(registry.ByName("one.toml"), one);
  EXPECT_EQ(registry.Dispatch("one.test:80"), nullptr);

  base::Status watched;
  std::thread loader([&] { watched = registry.Watch(); });
  fs::remove(root_ + "/config/one.toml");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (registry.ByName("one.toml") != nullptr && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  registry.Stop();
  loader.join();

  EXPECT_TRUE(watched.has_value());
  EXPECT_EQ(registry.ByName("one.toml"), nullptr);
  EXPECT_EQ(registry.Dispatch("one.test"), nullptr);
}

// The durability of the registry's options is every database file's: a
// tenant's readers and its writer commit with it.
TEST_F(RegistryTest, TheDatabaseFilesHaveTheOptionsDurability) {
  writeTenant("one.toml", "one.test");
  // The durable writer syncs the WAL itself: its connection says OFF.
  struct Want {
    Durability durability;
    const char* readers;
    const char* writer;
  };
  for (const auto& [durability, want, wantWriter] :
       {Want{Durability::kRelaxed, "1", "1"}, Want{Durability::kFull, "2", "0"}}) {
    RegistryOptions opts = options();
    opts.durability = durability;
    Registry registry(opts);
    auto started = registry.Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    auto one = registry.ByName("one.toml");
    ASSERT_NE(one, nullptr);
    const auto& db = dynamic_cast<SqliteEventStore&>(one->events()).db();
    auto synchronous = [](Connection& c) {
      auto st = c.Prepare("PRAGMA synchronous");
      return st && st->Step().value() ? std::string(st->ColumnText(0)) : "";
    };
    auto reader = db->Acquire();
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(synchronous(**reader), want);
    std::string writer;
    ASSERT_TRUE(db->Write([&](Connection& c) -> base::Status {
                    writer = synchronous(c);
                    return {};
                  }).has_value());
    EXPECT_EQ(writer, wantWriter);
  }
}

// A fresh host with more files than a shard holds builds them in runs side
// by side, one shard each; two files with one table prefix in different
// runs are still never both loaded.
TEST_F(RegistryTest, AFreshHostBuildsInRunsAndAdmitsEachPrefixOnce) {
  constexpr int kFiles = 250;  // three runs of one shard each
  auto name = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "t%03d", i);
    return std::string(buf);
  };
  for (int i = 0; i < kFiles; ++i)
    writeTenant(name(i) + ".toml", name(i) + ".test", i % 100 == 0 ? "shared" : name(i));
  auto check = [&](Registry& registry, size_t loaded) {
    // The first file of each run shares one prefix: they are built at once.
    EXPECT_EQ(registry.Loaded().size(), loaded);
    int sharing = 0;
    for (int i : {0, 100, 200}) sharing += registry.ByName(name(i) + ".toml") != nullptr;
    EXPECT_EQ(sharing, 1);
    for (int i : {1, 99, 101, 249}) EXPECT_NE(registry.ByName(name(i) + ".toml"), nullptr) << i;
    // Placed as one builder would have: a hundred files per database file.
    for (const char* file : {"db", "db.1", "db.2"})
      EXPECT_TRUE(fs::exists(root_ + "/data/" + file));
    EXPECT_FALSE(fs::exists(root_ + "/data/db.3"));
  };
  {
    Registry registry(options());
    auto started = registry.Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    check(registry, kFiles - 2);
  }
  // A restart builds in runs too; files added meanwhile fill the last
  // database file, which has room.
  for (int i = kFiles; i < kFiles + 5; ++i)
    writeTenant(name(i) + ".toml", name(i) + ".test", name(i));
  Registry registry(options());
  auto started = registry.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  check(registry, kFiles - 2 + 5);
  EXPECT_NE(registry.ByName(name(kFiles + 4) + ".toml"), nullptr);
}

// Two files naming one host: the later one in name order serves it, and
// when either goes the other serves it (the host used to answer 404 after
// the later file was removed, although the first was still loaded).
TEST_F(RegistryTest, AHostPassesToTheOtherFileThatNamesIt) {
  writeTenant("a.toml", "shared.test", "schema-a");
  writeTenant("b.toml", "shared.test", "schema-b");
  Registry registry(options());
  ASSERT_TRUE(registry.Start().has_value());
  ASSERT_NE(registry.ByName("a.toml"), nullptr);
  EXPECT_EQ(registry.Dispatch("shared.test"), registry.ByName("b.toml"));

  std::thread loader([&] { (void)registry.Watch(); });
  fs::remove(root_ + "/config/b.toml");
  EXPECT_TRUE(waitFor([&] { return registry.ByName("b.toml") == nullptr; }));
  EXPECT_NE(registry.Dispatch("shared.test"), nullptr);
  EXPECT_EQ(registry.Dispatch("shared.test"), registry.ByName("a.toml"));

  // A rewrite of the earlier file does not take the host from the later one.
  writeTenant("b.toml", "shared.test", "schema-b");
  EXPECT_TRUE(
      waitFor([&] { return registry.Dispatch("shared.test") == registry.ByName("b.toml"); }));
  writeTenant("a.toml", "shared.test", "schema-a2");
  EXPECT_TRUE(waitFor([&] {
    auto a = registry.ByName("a.toml");
    return a && a->config().Schema == "schema-a2";
  }));
  EXPECT_EQ(registry.Dispatch("shared.test"), registry.ByName("b.toml"));

  fs::remove(root_ + "/config/a.toml");
  fs::remove(root_ + "/config/b.toml");
  EXPECT_TRUE(waitFor([&] { return registry.Dispatch("shared.test") == nullptr; }));
  registry.Stop();
  loader.join();
}

// A build that adds role keys writes a notice for each; the log is copied
// back into the file before the tenant serves anyone.
TEST_F(RegistryTest, ABuildThatAddsRoleKeysCheckpoints) {
  writeTenant("one.toml", "one.test");
  {
    std::ofstream toml(root_ + "/config/one.toml", std::ios::app);
    toml << "[roles.writers]\npubkeys = [";
    for (int i = 1; i <= 50; ++i) toml << (i > 1 ? "," : "") << "\"" << testing::hex(i) << "\"";
    toml << "]\n";
  }
  Registry registry(options());
  auto started = registry.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto one = registry.Dispatch("one.test");
  ASSERT_NE(one, nullptr);
  EXPECT_GE(dynamic_cast<SqliteEventStore&>(one->events()).db()->TEST_CheckpointPasses(), 1);
  registry.Stop();
}

// The registry's tenant settings reach every tenant it builds: the query
// cap bounds what one answer gives and is what the information document
// advertises.
TEST_F(RegistryTest, TenantOptionsReachTheTenants) {
  writeTenant("one.toml", "one.test");
  RegistryOptions opts = options();
  opts.tenants.queryCap = 3;
  Registry registry(opts);
  ASSERT_TRUE(registry.Start().has_value());
  auto one = registry.Dispatch("one.test");
  ASSERT_NE(one, nullptr);
  ASSERT_TRUE(one->relay().Info.Limitation.has_value());
  EXPECT_EQ(one->relay().Info.Limitation->MaxLimit, 3);

  // The tenant's own key reads every event it stores.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(one->events().StoreEvent(
        testing::makeEvent(7, 1, 1'700'000'000 + i, {}, "note " + std::to_string(i))));
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{1};
  f.limit = 10;
  int seen = 0;
  one->QueryStored(hearth::Context::Background().WithHTTPAuth(testing::key(7)), f,
                   [&](const nostr::Event&) { return ++seen, true; });
  EXPECT_EQ(seen, 3);
  registry.Stop();
}

// Failures the process cannot run with come back to the caller, which
// decides to end it; nothing is loaded past them.
TEST_F(RegistryTest, StartUpFailuresAreReturned) {
  struct Case {
    const char* what;
    std::function<void()> block;  // puts something in the way of one path
    const char* prefix;
  };
  const Case cases[] = {
      {"config path is a file", [&] { std::ofstream(root_ + "/config") << ""; },
       "Failed to create config directory: "},
      {"database path is a folder",
       [&] {
         writeTenant("one.toml", "one.test");
         fs::create_directories(root_ + "/data/db");
       },
       "Failed to open database: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.block();

    Registry registry(options());
    auto started = registry.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().Text().starts_with(c.prefix)) << started.error().Text();
    EXPECT_EQ(registry.ByName("one.toml"), nullptr);
  }
}

}  // namespace
}  // namespace pylon

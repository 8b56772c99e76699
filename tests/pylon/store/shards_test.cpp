#include "pylon/store/shards.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pylon/store/schema.hpp"

namespace fs = std::filesystem;

namespace pylon {
namespace {

class ShardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pylon-shards-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(ShardsTest, TenantsFillShardsInOrderAndStayWhereTheyArePlaced) {
  {
    Shards shards(dir_, 2);
    for (const char* t : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(shards.ForTenant(t).has_value());
    EXPECT_EQ(shards.ShardOf("a"), 0u);
    EXPECT_EQ(shards.ShardOf("b"), 0u);
    EXPECT_EQ(shards.ShardOf("c"), 1u);
    EXPECT_EQ(shards.ShardOf("e"), 2u);
    EXPECT_EQ(shards.ShardOf("unknown"), std::nullopt);
    EXPECT_EQ((*shards.ForTenant("d"))->Path(), dir_ + "/db.1");
    EXPECT_EQ((*shards.ForTenant("a"))->Path(), dir_ + "/db");
    EXPECT_EQ(shards.All()->size(), 3u);
  }
  // Another start, with room for more per file: nobody moves, and the
  // newcomer takes the first file with room.
  Shards again(dir_, 3);
  EXPECT_EQ(again.ShardOf("e"), 2u);
  ASSERT_TRUE(again.ForTenant("f").has_value());
  EXPECT_EQ(again.ShardOf("f"), 0u);
  EXPECT_EQ(again.ShardOf("c"), 1u);
}

TEST_F(ShardsTest, TenantsAlreadyInTheFirstFileAreAdoptedThere) {
  // A database written before tenants were placed: two tenants' tables.
  {
    auto db = Database::Open(dir_ + "/db");
    ASSERT_TRUE(db.has_value());
    for (const char* t : {"old-one", "old__two"}) {
      Schema schema{t};
      ASSERT_TRUE((*db)
                      ->Write([&](Connection& c) { return c.Exec(schema.TableStatements()); })
                      .has_value());
    }
  }
  Shards shards(dir_, 2);
  EXPECT_EQ(shards.ShardOf("old-one"), 0u);
  EXPECT_EQ(shards.ShardOf("old__two"), 0u);
  EXPECT_EQ(shards.ShardOf("old"), std::nullopt);
  // The first file is full with them.
  ASSERT_TRUE(shards.ForTenant("new").has_value());
  EXPECT_EQ(shards.ShardOf("new"), 1u);
}

}  // namespace
}  // namespace pylon

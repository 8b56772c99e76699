// The tenant's blob index over its event store: the record layout, and
// ownership per key.
#include "pylon/blobs/blob_index.hpp"

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

const std::string kHash = "b1674191a88ec5cdd733e4240a81803105dc412d6c6708d53ab94fc248f4f553";

TEST(BlobIndexRecord, LayoutAndReading) {
  const nostr::PubKey owner =
      nostr::MustPubKeyFromHex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  BlobDescriptor d{"ignored", kHash, 1234, "image/png", 1700000000};
  nostr::Event rec = EventStoreBlobIndexWrapper::Record(d, owner);
  EXPECT_EQ(rec.kind, 24242);
  EXPECT_EQ(rec.pubkey, owner);
  EXPECT_EQ(rec.createdAt, 1700000000);
  EXPECT_EQ(rec.tags, (nostr::Tags{{"x", kHash}, {"type", "image/png"}, {"size", "1234"}}));
  EXPECT_EQ(rec.content, "");
  EXPECT_TRUE(nostr::CheckID(rec));
  EXPECT_EQ(rec.sig, nostr::Signature{});

  EventStoreBlobIndexWrapper index(nullptr, "https://media.example");
  auto back = index.Read(rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (BlobDescriptor{"https://media.example/" + kHash + ".png", kHash, 1234,
                                   "image/png", 1700000000}));
  rec.tags[2][1] = "12x";
  EXPECT_EQ(index.Read(rec)->Size, 0);
  rec.tags.pop_back();
  EXPECT_FALSE(index.Read(rec));
}

class BlobIndexTest : public testing::StoreTest {
 protected:
  EventStoreBlobIndexWrapper index() {
    return EventStoreBlobIndexWrapper(std::shared_ptr<EventStore>(&store(), [](EventStore*) {}),
                                      "https://media.example");
  }
};

TEST_F(BlobIndexTest, OneRecordPerOwnerAndBlob) {
  auto idx = index();
  const nostr::PubKey a = testing::key(1), b = testing::key(2);
  BlobDescriptor d{"", kHash, 5, "image/png", 1700000000};
  ASSERT_TRUE(idx.Keep(d, a));
  ASSERT_TRUE(idx.Keep(d, a));
  ASSERT_TRUE(idx.Keep(d, b));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM test__events WHERE kind = 24242"), 2);
  std::vector<std::string> listed;
  idx.List(a, [&](const BlobDescriptor& got) {
    listed.push_back(got.URL);
    return true;
  });
  EXPECT_EQ(listed, std::vector<std::string>{"https://media.example/" + kHash + ".png"});

  ASSERT_TRUE(idx.Delete(kHash, a));
  auto still = idx.Get(kHash);
  ASSERT_TRUE(still && *still) << "b's record stays";
  ASSERT_TRUE(idx.Delete(kHash, b));
  auto gone = idx.Get(kHash);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(idx.Delete(kHash, b)) << "deleting what is not there is success";
}

// A list gives at most the cap's number of records, the newest first.
TEST_F(BlobIndexTest, AListStopsAtItsCap) {
  EventStoreBlobIndexWrapper idx(std::shared_ptr<EventStore>(&store(), [](EventStore*) {}),
                                 "https://media.example", 2);
  const nostr::PubKey a = testing::key(1);
  const std::string hashes[] = {std::string(63, 'a') + "1", std::string(63, 'a') + "2",
                                std::string(63, 'a') + "3"};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(idx.Keep({"", hashes[i], 5, "image/png", 1700000000 + i}, a));
  std::vector<std::string> listed;
  idx.List(a, [&](const BlobDescriptor& got) {
    listed.push_back(got.SHA256);
    return true;
  });
  EXPECT_EQ(listed, (std::vector<std::string>{hashes[2], hashes[1]}));
}

}  // namespace
}  // namespace pylon

// The shared media folder: whole files under hash names only, and removal
// only when no tenant's table lists the blob.
#include "pylon/blobs/media_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "blossom/internal.hpp"
#include "pylon/blobs/blob_index.hpp"
#include "pylon/store/sqlite_backend.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

namespace fs = std::filesystem;

const std::string kHash = "b1674191a88ec5cdd733e4240a81803105dc412d6c6708d53ab94fc248f4f553";

class MediaFilesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    media_ = dir_ + "/media";
    fs::create_directory(media_);
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(media_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) {
    std::ifstream in(media_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // One ownership record of kHash in the tenant `store`.
  void keep(EventStore& store, int owner) {
    BlobDescriptor d{"", kHash, 5, "text/plain", 1700000000};
    auto rec = EventStoreBlobIndexWrapper::Record(d, nostr::Public(testing::secret(owner)));
    ASSERT_TRUE(store.SaveEvent(rec));
  }
  std::string media_;
};

TEST_F(MediaFilesTest, WritesAppearWholeUnderTheHashOnly) {
  {
    auto w = NewMediaWriter(media_);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Write("hel"));
    ASSERT_TRUE((*w)->Write("lo"));
    // Before the commit only a temporary file is there.
    auto before = files();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(before[0].starts_with(".upload.")) << before[0];
    ASSERT_TRUE((*w)->Commit(kHash, ".png"));
  }
  EXPECT_EQ(files(), std::vector<std::string>{kHash});
  EXPECT_EQ(read(kHash), "hello");
  auto opened = OpenMedia(media_, kHash);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->Size(), 5u);

  // An upload that never commits leaves nothing behind.
  {
    auto w = NewMediaWriter(media_);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write("half"));
  }
  EXPECT_EQ(files(), std::vector<std::string>{kHash});
  EXPECT_FALSE(OpenMedia(media_, std::string(64, 'c')));
}

// Two nodes on one shared folder upload the same blob at once: their bytes
// never mix, the second rename replaces the first whole file with an equal
// one, and a reader of the first keeps reading whole bytes.
TEST_F(MediaFilesTest, TwoUploadsOfOneBlobLeaveOneWholeFile) {
  std::string blob;
  for (int i = 0; blob.size() < (3 << 20); ++i) blob += fmt::format("{:08}\n", i);
  ::blossom::StreamHash hash;
  hash.Update(blob);
  const std::string sha = hash.HexDigest();
  const size_t half = blob.size() / 2;

  auto a = NewMediaWriter(media_);
  auto b = NewMediaWriter(media_);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Write(std::string_view(blob).substr(0, half)));
  ASSERT_TRUE((*b)->Write(std::string_view(blob).substr(0, half)));
  ASSERT_TRUE((*a)->Write(std::string_view(blob).substr(half)));
  ASSERT_TRUE((*a)->Commit(sha, ""));
  auto reader = OpenMedia(media_, sha);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*b)->Write(std::string_view(blob).substr(half)));
  ASSERT_TRUE((*b)->Commit(sha, ""));

  EXPECT_EQ(files(), std::vector<std::string>{sha});
  ::blossom::StreamHash onDisk;
  onDisk.Update(read(sha));
  EXPECT_EQ(onDisk.HexDigest(), sha);
  std::string first(blob.size(), '\0');
  size_t got = 0;
  while (got < first.size()) {
    auto n = (*reader)->ReadAt(got, std::span<char>(first).subspan(got));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, blob.size());
  EXPECT_TRUE(first == blob);
}

TEST_F(MediaFilesTest, AFileGoesOnlyWhenNoTenantListsIt) {
  std::ofstream(media_ + "/" + kHash) << "hello";
  auto a = newStore("tenant-a");
  auto b = newStore("tenant_b");
  // A third tenant's tables, in another database file and never loaded
  // here, list the blob too.
  auto other = *Database::Open(dir_ + "/db.1");
  auto unloaded = std::make_unique<SqliteEventStore>(config_, Schema{"unloaded"}, nullptr, other);
  ASSERT_TRUE(unloaded->Init());
  keep(*a, 1);
  keep(*b, 2);
  keep(*unloaded, 3);
  // An ordinary event with the same "x" tag is no ownership record.
  ASSERT_TRUE(a->SaveEvent(testing::makeEvent(4, 1063, 1700000000, {{"x", kHash}})));

  auto drop = [&](EventStore& s, int owner) {
    nostr::Filter f;
    f.authors = std::vector<nostr::PubKey>{nostr::Public(testing::secret(owner))};
    f.kinds = std::vector<nostr::Kind>{24242};
    for (const auto& e : query(s, f)) ASSERT_TRUE(s.DeleteEvent(e.id));
  };
  const std::pair<EventStore*, int> order[] = {{a.get(), 1}, {b.get(), 2}, {unloaded.get(), 3}};
  // Every database file of the host, as the embedded backend asks them.
  const BlobListed listed = [&](const std::string& sha256) -> base::Result<bool> {
    for (Database* db : {db_.get(), other.get()}) {
      auto found = AnyTenantListsBlob(*db, sha256);
      if (!found || *found) return found;
    }
    return false;
  };
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(RemoveMediaIfUnlisted(listed, media_, kHash));
    EXPECT_EQ(files(), std::vector<std::string>{kHash}) << i;
    drop(*order[i].first, order[i].second);
  }
  ASSERT_TRUE(RemoveMediaIfUnlisted(listed, media_, kHash));
  EXPECT_TRUE(files().empty());
  // Removing again is no error.
  EXPECT_TRUE(RemoveMediaIfUnlisted(listed, media_, kHash));
}

}  // namespace
}  // namespace pylon

#include "pylon/blobs/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "httpd/files.hpp"
#include "nostr/kinds.hpp"
#include "pylon/store/schema.hpp"

namespace pylon {
namespace {

constexpr std::string_view kTagTableSuffix = "__event_tags";

class MediaWriter final : public ::blossom::BlobWriter {
 public:
  MediaWriter(std::string dir, std::string temp, int fd)
      : dir_(std::move(dir)), temp_(std::move(temp)), fd_(fd) {}
  ~MediaWriter() override {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  base::Status Write(std::string_view bytes) override {
    if (fd_ < 0) return base::Fail("write: file already committed");
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SystemError("write", errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Status Commit(const std::string& sha256, const std::string&) override {
    if (fd_ < 0) return base::Fail("write: file already committed");
    if (::fsync(fd_) != 0) return base::Fail(base::SystemError("sync", errno));
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) return base::Fail(base::SystemError("write", errno));
    // Readable like any other media file, whatever mode mkostemp chose.
    ::chmod(temp_.c_str(), 0644);
    if (::rename(temp_.c_str(), MediaPath(dir_, sha256).c_str()) != 0)
      return base::Fail(base::SystemError("rename", errno));
    temp_.clear();
    // The rename made durable, as far as the folder can be synced.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  std::string dir_;
  std::string temp_;
  int fd_;
};

}  // namespace

std::string MediaPath(const std::string& mediaDir, const std::string& sha256) {
  return mediaDir + "/" + sha256;
}

base::Result<std::unique_ptr<::blossom::BlobWriter>> NewMediaWriter(const std::string& mediaDir) {
  std::string temp = mediaDir + "/.upload.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError("create temporary file", errno));
  return std::unique_ptr<::blossom::BlobWriter>(
      std::make_unique<MediaWriter>(mediaDir, std::move(temp), fd));
}

base::Result<std::shared_ptr<httpd::BodyReader>> OpenMedia(const std::string& mediaDir,
                                                           const std::string& sha256) {
  auto f = httpd::OpenFile(MediaPath(mediaDir, sha256));
  if (!f) return base::Fail(f.error());
  return f->reader;
}

base::Result<bool> AnyTenantListsBlob(Database& db, const std::string& sha256) {
  auto conn = db.Acquire();
  if (!conn) return base::Fail(conn.error());
  // Every tenant's tag table, loaded or not: its name is its prefix and
  // "__event_tags".
  std::vector<std::string> prefixes;
  {
    auto st = (*conn)->Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%\\_\\_event\\_tags' "
        "ESCAPE '\\'");
    if (!st) return base::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      std::string_view name = st->ColumnText(0);
      if (name.size() > kTagTableSuffix.size())
        prefixes.emplace_back(name.substr(0, name.size() - kTagTableSuffix.size()));
    }
  }
  const std::string kind = std::to_string(nostr::KindBlobs);
  for (const std::string& prefix : prefixes) {
    Schema schema{prefix};
    auto st = (*conn)->Prepare("SELECT 1 FROM " + schema.Quoted("event_tags") + " t JOIN " +
                               schema.Quoted("events") +
                               " e ON e.id = t.event_id WHERE t.key = 'x' AND t.value = ?1 AND "
                               "e.kind = " +
                               kind + " LIMIT 1");
    if (!st) return base::Fail(st.error());
    st->BindText(1, sha256);
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (*row) return true;
  }
  return false;
}

base::Status RemoveMediaIfUnlisted(const std::vector<std::shared_ptr<Database>>& dbs,
                                   const std::string& mediaDir, const std::string& sha256) {
  for (const auto& db : dbs) {
    auto listed = AnyTenantListsBlob(*db, sha256);
    if (!listed) return base::Fail(listed.error());
    if (*listed) return {};
  }
  if (::unlink(MediaPath(mediaDir, sha256).c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::SystemError("remove", errno));
  return {};
}

}  // namespace pylon

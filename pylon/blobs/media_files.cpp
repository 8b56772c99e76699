#include "pylon/blobs/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "httpd/files.hpp"

namespace pylon {
namespace {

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

base::Status RemoveMediaIfUnlisted(const BlobListed& listed, const std::string& mediaDir,
                                   const std::string& sha256) {
  auto found = listed(sha256);
  if (!found) return base::Fail(found.error());
  if (*found) return {};
  if (::unlink(MediaPath(mediaDir, sha256).c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::SystemError("remove", errno));
  return {};
}

}  // namespace pylon

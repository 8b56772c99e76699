#include "pylon/config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

namespace pylon {

base::Result<AtomicFileWriter> AtomicFileWriter::Create(std::string path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = fmt::format("{}.{}.XXXXXX", dir, base);  // kTemporaryNameOverhead
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError("create temporary file", errno));
  // mkostemp already uses 0600 less the umask; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return base::Fail(base::SystemError("create temporary file", err));
  }
  return AtomicFileWriter(std::move(path), std::move(temp), fd);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)), tempPath_(std::move(other.tempPath_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.tempPath_.clear();
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

base::Status AtomicFileWriter::Commit(std::string_view contents) {
  if (fd_ < 0) return base::Fail("write: file already committed");
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SystemError("write", errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) return base::Fail(base::SystemError("sync", errno));
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return base::Fail(base::SystemError("write", errno));
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0)
    return base::Fail(base::SystemError("rename", errno));
  tempPath_.clear();
  // Make the rename itself durable; a folder that cannot be synced still has
  // the new file in place, so this is best effort.
  size_t slash = path_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Status WriteFileAtomically(std::string path, std::string_view contents) {
  auto writer = AtomicFileWriter::Create(std::move(path));
  if (!writer) return base::Fail(writer.error());
  return writer->Commit(contents);
}

}  // namespace pylon

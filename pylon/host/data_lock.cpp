#include "pylon/host/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "pylon/config/paths.hpp"

namespace pylon {
namespace {

// The pid in a holder's lock file; 0 when there is none (yet).
long holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 100000000; ++i)
    pid = pid * 10 + (buf[i] - '0');
  return pid;
}

}  // namespace

base::Result<DataLock> DataLock::Take(const std::string& dataDir) {
  const std::string path = JoinPath(dataDir, kDataLockFile);
  auto failed = [&](int err) {
    return base::Fail(
        base::SystemError(fmt::format("Failed to lock data folder {}", dataDir), err));
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    long pid = err == EWOULDBLOCK ? holderPid(fd) : 0;
    ::close(fd);
    if (err != EWOULDBLOCK) return failed(err);
    if (pid == 0)
      return base::Fail(fmt::format("Data folder {} is in use by another process", dataDir));
    return base::Fail(fmt::format("Data folder {} is in use by process {}", dataDir, pid));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  return DataLock(fd);
}

DataLock::DataLock(DataLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataLock::~DataLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pylon

#pragma once
// One process per data folder. Two processes on one DATA would each run a
// writer per database file and place tenants on their own: their commits
// would interleave and their placements disagree. So the process holds an
// exclusive lock (flock) on DATA/pylon.lock for its whole life, with its pid
// written in the file for whoever finds the folder taken. The kernel drops
// the lock when the process ends, however it ends: a stale file never
// blocks a start.
//
// Thread safety: a DataLock is owned by one thread; it is only moved and
// destroyed.

#include <string>

#include "base/error.hpp"

namespace pylon {

inline constexpr char kDataLockFile[] = "pylon.lock";

class DataLock {
 public:
  // Takes the lock of `dataDir`, which must exist. Errors: "Data folder %s
  // is in use by process %d" (the pid the holder wrote; "by another
  // process" when it wrote none yet) and "Failed to lock data folder %s: "
  // with the system's text. Locks are per open file, so a second Take in
  // the same process fails too.
  static base::Result<DataLock> Take(const std::string& dataDir);

  DataLock(DataLock&& other) noexcept;
  DataLock& operator=(DataLock&&) = delete;
  ~DataLock();  // gives the lock back

 private:
  explicit DataLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pylon

#pragma once
// Writing a file so that readers never see half of it.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pylon {

// Replaces the file at `path` with `contents` so that a reader sees the old
// file or the whole new one, never a part: the bytes go to a temporary file
// in the same folder whose name starts with "." (directory watchers skip such
// names), mode 0600, are synced to disk and renamed over `path`. On failure
// the temporary file is removed and `path` is untouched.
class AtomicFileWriter {
 public:
  // Creates the temporary file next to `path`. Error: "create temporary
  // file: <system error>".
  static base::Result<AtomicFileWriter> Create(std::string path);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();  // removes the temporary file unless committed

  // Writes, syncs and renames over the target. Errors: "write: ...",
  // "sync: ...", "rename: ..." with the system error. Call once.
  base::Status Commit(std::string_view contents);

 private:
  AtomicFileWriter(std::string path, std::string tempPath, int fd)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd) {}

  std::string path_;
  std::string tempPath_;
  int fd_ = -1;
};

// How much longer the temporary file's name is than the target's: "." in
// front and ".XXXXXX" behind. A target name must leave that much room below
// the file system's limit on names.
inline constexpr size_t kTemporaryNameOverhead = 8;

// Create and Commit in one step, for any configuration file.
base::Status WriteFileAtomically(std::string path, std::string_view contents);

}  // namespace pylon

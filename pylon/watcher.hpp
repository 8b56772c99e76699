#pragma once
// Watches one directory (not recursively) with inotify and reports changes
// per file name, coalescing bursts: all events for one name that arrive
// within kSettle of each other become one Change. Names that start with "."
// (temporary and editor files) are never reported.
//
// A rename into the directory counts as a create, a rename out of it as a
// remove, so a consumer that rebuilds from the file's current state keeps in
// step with the directory's content.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace pylon {

struct Change {
  std::string name;      // base name inside the directory
  bool created = false;  // created or renamed into the directory
  bool written = false;  // content written
  bool removed = false;  // removed or renamed out of the directory
};

class Watcher {
 public:
  static constexpr std::chrono::milliseconds kSettle{60};

  Watcher() = default;
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // "Failed to create file watcher" cases: the inotify instance.
  base::Status Create();
  // Attaches the directory.
  base::Status Watch(const std::string& dir);

  // Blocks, calling onChange for each settled change and onError for read
  // errors, until the watch ends (the directory went away) or Close().
  void Run(const std::function<void(const Change&)>& onChange,
           const std::function<void(const base::Error&)>& onError);

  void Close();

 private:
  int fd_ = -1;
  int wd_ = -1;
};

}  // namespace pylon

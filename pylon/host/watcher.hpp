#pragma once
// Watches one directory (not recursively) with inotify and reports changes
// per file name, coalescing bursts: all events for one name that arrive
// within kSettle of each other become one Change. A file closed after
// writing or renamed into place is complete, so its burst ends
// kSettleComplete after that event instead. Names that start with "."
// (temporary and editor files) are never reported.
//
// A rename into the directory counts as a create, a rename out of it as a
// remove, so a consumer that rebuilds from the file's current state keeps in
// step with the directory's content.
//
// The directory itself may go away (deleted, renamed, its file system
// unmounted). When another directory is at the path kSettle later (one
// swapped in by rename), the watcher attaches to it and reports
// Gap::kReplaced. Otherwise it reports Gap::kGone, checks every
// kRewatchInterval for a directory at the path, attaches to it and reports
// Gap::kBack. A kernel queue overflow is Gap::kOverflow. After any gap,
// changes may have been missed: the pending ones are dropped, and the
// consumer compares itself with the directory as it is now, which covers
// them and whatever happened unseen.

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

enum class Gap {
  kGone,      // nothing is at the path any more; nothing is watched
  kBack,      // a directory is at the path again and watched
  kReplaced,  // the directory left and another took its place; that one is watched
  kOverflow,  // the kernel dropped events; the directory is still watched
};

struct WatchHandlers {
  std::function<void(const Change&)> change;
  std::function<void(Gap)> gap;
  std::function<void(const base::Error&)> error;
};

class Watcher {
 public:
  static constexpr std::chrono::milliseconds kSettle{60};
  static constexpr std::chrono::milliseconds kSettleComplete{10};
  // How often a directory that went away is looked for.
  static constexpr std::chrono::milliseconds kRewatchInterval{1000};

  Watcher() = default;
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // "Failed to create file watcher" cases: the inotify instance and the
  // descriptor Stop signals.
  base::Status Create();
  // Attaches the directory.
  base::Status Watch(const std::string& dir);

  // Blocks, calling the handlers from this thread, until Stop(), Close() or
  // a failing poll. Errors other than a missing directory while it is
  // looked for are reported once each.
  void Run(const WatchHandlers& handlers);

  // Makes Run return once the handler it is calling, if any, is done;
  // changes still settling are dropped. Callable from any thread, also from
  // a handler and before Run, once Create has succeeded.
  // REQUIRES: no concurrent Create.
  void Stop();

  // Gives up the inotify instance. Stop stays callable until destruction.
  void Close();

 private:
  // Attaches the path again; a watch on another directory than the one now
  // at the path is given up. False, with errno set, when nothing is there.
  bool rearm();

  int fd_ = -1;
  int wd_ = -1;
  int stop_ = -1;  // eventfd: readable once Stop was called
  std::string dir_;
};

}  // namespace pylon

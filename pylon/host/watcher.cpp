#include "pylon/host/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace pylon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Pending {
  Change change;
  Clock::time_point due;
};

// Nothing at the path, or something that is not a directory: waited for
// quietly.
bool isAbsence(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

Watcher::~Watcher() {
  Close();
  if (stop_ >= 0) ::close(stop_);
}

base::Status Watcher::Create() {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return base::Fail(base::SystemError("inotify_init1", errno));
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) return base::Fail(base::SystemError("eventfd", errno));
  return {};
}

void Watcher::Stop() {
  if (stop_ < 0) return;
  const uint64_t one = 1;
  // Fails only when the counter is full, and then it is readable already.
  (void)!::write(stop_, &one, sizeof one);
}

base::Status Watcher::Watch(const std::string& dir) {
  dir_ = dir;
  if (!rearm()) return base::Fail(base::SystemError(dir, errno));
  return {};
}

bool Watcher::rearm() {
  int wd = ::inotify_add_watch(fd_, dir_.c_str(), kMask);
  int err = errno;
  // A directory renamed away keeps its watch and would go on reporting
  // names that are no longer under our path. The kernel hands out watch
  // numbers in turn, so the old number is not given back at once.
  if (wd_ >= 0 && wd != wd_) ::inotify_rm_watch(fd_, wd_);
  wd_ = wd;
  errno = err;
  return wd >= 0;
}

void Watcher::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  wd_ = -1;
}

void Watcher::Run(const WatchHandlers& handlers) {
  std::map<std::string, Pending> pending;
  alignas(struct inotify_event) char buf[16 * 1024];
  int reported = 0;  // the last error of re-attaching that was reported
  // While settling, the directory left less than kSettle ago: a folder
  // swapped in by two renames is then taken as a replacement, without
  // unloading the tenants whose files it holds as well.
  bool settling = false;
  Clock::time_point settleUntil;

  auto lookAgain = [&] {
    if (rearm()) {
      reported = 0;
      return true;
    }
    if (!isAbsence(errno) && errno != reported) {
      reported = errno;
      handlers.error(base::SystemError(dir_, errno));
    }
    return false;
  };
  auto untilMs = [](Clock::time_point t) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, wait.count() + 1));
  };

  while (fd_ >= 0) {
    int timeout = -1;
    if (settling) {
      timeout = untilMs(settleUntil);
    } else if (wd_ < 0) {
      timeout = static_cast<int>(kRewatchInterval.count());
    } else if (!pending.empty()) {
      auto next = Clock::time_point::max();
      for (const auto& [_, p] : pending) next = std::min(next, p.due);
      timeout = untilMs(next);
    }

    struct pollfd pfds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int rc = ::poll(pfds, 2, timeout);
    if (rc < 0 && errno != EINTR) {
      handlers.error(base::SystemError("poll", errno));
      return;
    }
    if (rc > 0 && (pfds[1].revents & POLLIN)) return;
    bool lost = false;
    bool overflow = false;
    if (rc > 0 && pfds[0].revents != 0) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        handlers.error(base::SystemError("read", errno));
      }
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        // Events of a watch already given up, or after the directory left.
        if (ev->wd != wd_ || lost) continue;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
          lost = true;
          continue;
        }
        if (ev->len == 0) continue;
        std::string name(ev->name);
        if (name.empty() || name[0] == '.') continue;
        Pending& p = pending[name];
        p.change.name = name;
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) p.change.created = true;
        if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) p.change.written = true;
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) p.change.removed = true;
        const bool complete = (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
        p.due = Clock::now() + (complete ? kSettleComplete : kSettle);
      }
    }

    if (lost) {
      ::inotify_rm_watch(fd_, wd_);  // already gone unless it was a rename
      wd_ = -1;
      pending.clear();
      settling = true;
      settleUntil = Clock::now() + kSettle;
      continue;
    }
    if (overflow && wd_ >= 0) {
      pending.clear();
      // The queue may have lost the directory's own departure too.
      handlers.gap(rearm() ? Gap::kOverflow : Gap::kGone);
      continue;
    }
    if (settling) {
      if (Clock::now() < settleUntil) continue;
      settling = false;
      handlers.gap(lookAgain() ? Gap::kReplaced : Gap::kGone);
      continue;
    }
    if (wd_ < 0) {
      if (lookAgain()) handlers.gap(Gap::kBack);
      continue;
    }

    auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.due <= now) {
        Change c = it->second.change;
        it = pending.erase(it);
        handlers.change(c);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace pylon

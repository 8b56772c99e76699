#include "pylon/watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace pylon {
namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  Change change;
  Clock::time_point due;
};

base::Error errnoError(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Watcher::~Watcher() { Close(); }

base::Status Watcher::Create() {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return base::Fail(errnoError("inotify_init1"));
  return {};
}

base::Status Watcher::Watch(const std::string& dir) {
  constexpr uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                            IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  wd_ = ::inotify_add_watch(fd_, dir.c_str(), mask);
  if (wd_ < 0) return base::Fail(errnoError(dir));
  return {};
}

void Watcher::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Watcher::Run(const std::function<void(const Change&)>& onChange,
                  const std::function<void(const base::Error&)>& onError) {
  std::map<std::string, Pending> pending;
  alignas(struct inotify_event) char buf[16 * 1024];
  bool gone = false;

  while (fd_ >= 0) {
    int timeout = -1;
    if (!pending.empty()) {
      auto next = Clock::time_point::max();
      for (const auto& [_, p] : pending) next = std::min(next, p.due);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, wait.count() + 1));
    } else if (gone) {
      return;
    }

    struct pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeout);
    if (rc < 0 && errno != EINTR) {
      onError(errnoError("poll"));
      return;
    }
    if (rc > 0) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        onError(errnoError("read"));
      }
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          onError(base::Error("event queue overflow"));
          continue;
        }
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          gone = true;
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
        p.due = Clock::now() + kSettle;
      }
    }

    auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.due <= now) {
        Change c = it->second.change;
        it = pending.erase(it);
        onChange(c);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace pylon

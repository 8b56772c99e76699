#include "hearth/idle_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <pthread.h>

namespace hearth {

// A ticket is the slot's index and its generation: a slot used again has a
// new generation, so a late event or a stale Cancel for its last user
// finds nothing.
namespace {
uint64_t ticketOf(uint32_t index, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | index;
}
}  // namespace

IdleWatch& IdleWatch::Shared() {
  // Never destroyed: its thread waits for as long as the process runs.
  static IdleWatch* watch = new IdleWatch();
  return *watch;
}

IdleWatch::IdleWatch() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) return;
  std::thread t([this] { run(); });
  pthread_setname_np(t.native_handle(), "idle-watch");
  t.detach();
}

uint64_t IdleWatch::Watch(int fd, std::shared_ptr<Sleeper> who) {
  if (epoll_ < 0) return 0;
  base::MutexLock lock(mu_);
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[index];
  // Generation 0 is never handed out, so no ticket is 0.
  if (++s.generation == 0) s.generation = 1;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = ticketOf(index, s.generation);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    free_.push_back(index);
    return 0;
  }
  s.who = std::move(who);
  s.fd = fd;
  s.armed = true;
  return ev.data.u64;
}

std::shared_ptr<IdleWatch::Sleeper> IdleWatch::releaseLocked(uint64_t ticket) {
  const auto index = static_cast<uint32_t>(ticket);
  if (index >= slots_.size()) return nullptr;
  Slot& s = slots_[index];
  if (!s.armed || s.generation != static_cast<uint32_t>(ticket >> 32)) return nullptr;
  // The socket is still its owner's (it closes it only after Cancel), so
  // the descriptor is still this socket's.
  (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
  std::shared_ptr<Sleeper> who = std::move(s.who);
  s = Slot{{}, -1, s.generation, false};
  free_.push_back(index);
  return who;
}

std::shared_ptr<IdleWatch::Sleeper> IdleWatch::Cancel(uint64_t ticket) {
  base::MutexLock lock(mu_);
  return releaseLocked(ticket);
}

size_t IdleWatch::Watched() {
  base::MutexLock lock(mu_);
  return slots_.size() - free_.size();
}

void IdleWatch::run() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  for (;;) {
    int n = epoll_wait(epoll_, events, kBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Sleeper> who;
      {
        base::MutexLock lock(mu_);
        who = releaseLocked(events[i].data.u64);  // empty: cancelled meanwhile
      }
      if (who) who->Woken();
    }
  }
}

}  // namespace hearth

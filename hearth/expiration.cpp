#include "hearth/expiration.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "hearth/log.hpp"
#include "nostr/expiration.hpp"
#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

template <class T>
bool laterFirst(const T& a, const T& b) {
  return a.expiresAt > b.expiresAt;  // std heap is a max-heap: invert for smallest first
}

}  // namespace

// The process's one queue of manager runs, ordered by due time, served by
// one thread that starts with the first manager. Never destroyed, so that
// its thread does not race static destruction at exit.
class ExpirationScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  static ExpirationScheduler& Get() {
    static auto* scheduler = new ExpirationScheduler();
    return *scheduler;
  }

  void Schedule(const std::shared_ptr<ExpirationManager>& m, Clock::time_point due) {
    base::MutexLock lock(mu_);
    if (m->stopped_) return;
    if (m->scheduled_) queue_.erase({m->due_, m.get()});
    m->due_ = due;
    m->scheduled_ = true;
    queue_.emplace(Key{due, m.get()}, m);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.NotifyAll();
  }

  void RunAllNow() {
    base::MutexLock lock(mu_);
    const Clock::time_point now = Clock::now();
    std::map<Key, std::weak_ptr<ExpirationManager>> due;
    for (auto& [key, weak] : queue_) {
      key.second->due_ = now;
      due.emplace(Key{now, key.second}, std::move(weak));
    }
    queue_ = std::move(due);
    // A run in progress is out of the queue: it goes again at once too.
    broughtForward_ = now;
    wake_.NotifyAll();
  }

  void Unschedule(ExpirationManager* m) {
    base::MutexLock lock(mu_);
    m->stopped_ = true;
    if (m->scheduled_) queue_.erase({m->due_, m});
    m->scheduled_ = false;
    // A run in progress finishes first, unless this is that run.
    if (std::this_thread::get_id() != thread_)
      done_.Wait(mu_, [&]() REQUIRES(mu_) { return running_ != m; });
  }

 private:
  using Key = std::pair<Clock::time_point, ExpirationManager*>;

  void run() {
    base::MutexLock lock(mu_);
    thread_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        wake_.Wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may go while the lock is released in the wait.
      const Clock::time_point due = first->first.first;
      if (due > Clock::now()) {
        wake_.WaitUntil(mu_, due);
        continue;
      }
      std::shared_ptr<ExpirationManager> m = first->second.lock();
      queue_.erase(first);
      if (!m) continue;
      m->scheduled_ = false;
      running_ = m.get();
      const Clock::time_point started = Clock::now();
      lock.Unlock();
      m->tick();
      lock.Lock();
      running_ = nullptr;
      if (!m->stopped_) {
        m->due_ = Clock::now() + (broughtForward_ >= started ? Clock::duration{} : m->interval_);
        m->scheduled_ = true;
        queue_.emplace(Key{m->due_, m.get()}, m);
      }
      done_.NotifyAll();
      // The last owner may be this thread: the manager goes without the lock.
      lock.Unlock();
      m.reset();
      lock.Lock();
    }
  }

  base::Mutex mu_;  // also guards the managers' records
  base::CondVar wake_;
  base::CondVar done_;
  std::map<Key, std::weak_ptr<ExpirationManager>> queue_ GUARDED_BY(mu_);
  ExpirationManager* running_ GUARDED_BY(mu_) = nullptr;
  std::thread::id thread_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  Clock::time_point broughtForward_ GUARDED_BY(mu_){};  // the last RunAllNow
};

ExpirationManager::ExpirationManager(QueryFn query, DeleteFn del,
                                     std::chrono::milliseconds interval, NowFn now, ScanGate gate)
    : queryStored_(std::move(query)),
      deleteEvent_(std::move(del)),
      interval_(interval),
      now_(now ? std::move(now) : NowFn([] { return nostr::Now(); })),
      gate_(std::move(gate)) {}

ExpirationManager::~ExpirationManager() { Stop(); }

void ExpirationManager::Start() {
  ExpirationScheduler::Get().Schedule(shared_from_this(), ExpirationScheduler::Clock::now());
}

void ExpirationManager::Stop() { ExpirationScheduler::Get().Unschedule(this); }

void ExpirationManager::RunAllNow() { ExpirationScheduler::Get().RunAllNow(); }

void ExpirationManager::tick() {
  if (gate_ && !gate_()) {
    scanned_ = false;
  } else if (!scanned_) {
    initialScan();
    scanned_ = true;
  }
  base::MutexLock lock(mu_);
  checkExpiredEvents();
}

// Reads the store without holding mu_, so that ingestion does not wait for
// a big tenant's scan; what trackEvent registered meanwhile stays.
void ExpirationManager::initialScan() {
  if (!queryStored_) return;
  std::vector<expiringEvent> found;
  Context ctx = Context::Background().WithInternalCall();
  queryStored_(ctx, nostr::Filter{}, [&](const nostr::Event& e) {
    nostr::Timestamp exp = nostr::GetExpiration(e.tags);
    if (exp != -1) found.push_back({e.id, exp});
    return true;
  });
  base::MutexLock lock(mu_);
  events_.insert(events_.end(), found.begin(), found.end());
  std::make_heap(events_.begin(), events_.end(), laterFirst<expiringEvent>);
}

void ExpirationManager::checkExpiredEvents() {
  nostr::Timestamp now = now_();
  Context ctx = Context::Background().WithInternalCall();
  while (!events_.empty() && events_.front().expiresAt <= now) {
    std::pop_heap(events_.begin(), events_.end(), laterFirst<expiringEvent>);
    nostr::ID id = events_.back().id;
    events_.pop_back();
    if (!deleteEvent_) continue;
    // Not tried again before the tenant's next build, whose first scan
    // finds the event expired.
    if (auto st = deleteEvent_(ctx, id); !st)
      RELAY_LOG("failed to delete expired event {}: {}", nostr::Hex(id), st.error().Text());
  }
}

void ExpirationManager::trackEvent(nostr::Timestamp expiresAt, const nostr::ID& id) {
  if (expiresAt <= 0) return;
  base::MutexLock lock(mu_);
  events_.push_back({id, expiresAt});
  std::push_heap(events_.begin(), events_.end(), laterFirst<expiringEvent>);
}

std::vector<nostr::ID> ExpirationManager::ExpiredIDs(nostr::Timestamp now) {
  std::vector<nostr::ID> out;
  base::MutexLock lock(mu_);
  // A heap's children come no earlier than their parent, so the walk
  // visits only the expired entries and their direct children.
  std::vector<size_t> stack;
  if (!events_.empty()) stack.push_back(0);
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    if (events_[i].expiresAt > now) continue;
    out.push_back(events_[i].id);
    for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < events_.size(); ++c) stack.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ExpirationManager::removeEvent(const nostr::ID& id) {
  base::MutexLock lock(mu_);
  auto it = std::find_if(events_.begin(), events_.end(),
                         [&](const expiringEvent& e) { return e.id == id; });
  if (it == events_.end()) return;
  events_.erase(it);
  std::make_heap(events_.begin(), events_.end(), laterFirst<expiringEvent>);
}

}  // namespace hearth

#include "pylon/cluster/duties.hpp"

#include "base/log.hpp"

namespace pylon {

Duties::Duties(std::string url, std::vector<std::string> names, std::chrono::milliseconds period)
    : url_(std::move(url)), period_(period) {
  for (std::string& name : names) {
    Duty& d = duties_.emplace_back();
    d.key = Key(name);
    d.name = std::move(name);
  }
}

Duties::~Duties() {
  Stop();
  conn_.reset();
}

void Duties::Start() {
  {
    base::MutexLock lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] {
    base::MutexLock lock(mu_);
    while (!stopping_) {
      lock.Unlock();
      Round();
      lock.Lock();
      const auto next = std::chrono::steady_clock::now() + period_;
      while (!stopping_ && wake_.WaitUntil(mu_, next)) {
      }
    }
  });
}

void Duties::Stop() {
  if (!thread_.joinable()) return;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    wake_.NotifyAll();
  }
  thread_.join();
}

int64_t Duties::Key(std::string_view duty) {
  // FNV-1a over a prefix of our own, so that no other user of advisory
  // locks in the database picks the same keys by chance.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  mix("pylon duty ");
  mix(duty);
  return static_cast<int64_t>(h);
}

bool Duties::Holds(std::string_view duty) const {
  for (const Duty& d : duties_)
    if (d.name == duty) return d.held.load(std::memory_order_acquire);
  return false;
}

void Duties::loseAll(std::string_view why) {
  for (Duty& d : duties_)
    if (d.held.exchange(false, std::memory_order_acq_rel))
      LOG("This node no longer runs {} for the cluster: {}", d.name, why);
  conn_.reset();
}

void Duties::Round() {
  if (conn_ && !conn_->Ok()) loseAll("the connection to PostgreSQL is lost");
  if (!conn_) {
    auto conn = pg::Connection::Open(url_, {.deadPeerAfter = kDeadPeerAfter});
    if (!conn) {
      if (!unreachableLogged_) LOG("Cluster duties wait for PostgreSQL: {}", conn.error().Text());
      unreachableLogged_ = true;
      return;
    }
    unreachableLogged_ = false;
    conn_ = std::move(*conn);
  }
  // The session holds every lock taken on it: while it answers, they hold.
  if (auto r = conn_->Exec("SELECT 1"); !r) {
    loseAll(r.error().Text());
    return;
  }
  for (Duty& d : duties_) {
    if (d.held.load(std::memory_order_relaxed)) continue;
    auto r = conn_->Exec("SELECT pg_try_advisory_lock($1)", pg::Params().Int(d.key));
    if (!r) {
      loseAll(r.error().Text());
      return;
    }
    if (r->Text(0, 0) == "t") {
      d.held.store(true, std::memory_order_release);
      LOG("This node now runs {} for the cluster", d.name);
      if (onTaken_) onTaken_(d.name);
    }
  }
}

}  // namespace pylon

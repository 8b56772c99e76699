#include "pylon/store/store.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/fair_pool.hpp"
#include "base/log.hpp"
#include "base/log_limiter.hpp"
#include "base/mutex.hpp"
#include "nostr/kinds.hpp"

namespace pylon {
namespace {

// Failed reads logged at once at most, then one per interval; and how much
// of an error (which may quote a client's search text) a line shows.
constexpr int kReadFailureBurst = 10;
constexpr auto kReadFailureEvery = std::chrono::seconds(10);
constexpr size_t kLoggedErrorBytes = 300;

// The generation of one tenant's tables, shared by all its stores.
// The table is never shrunk: one small entry per tenant that ever existed.
std::shared_ptr<std::atomic<uint64_t>> generationOf(const std::string& identity) {
  static std::mutex registryMu;
  static auto* registry =
      new std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>, std::less<>>();
  std::lock_guard lock(registryMu);
  auto& g = (*registry)[identity];
  if (!g) g = std::make_shared<std::atomic<uint64_t>>(0);
  return g;
}

}  // namespace

void LogReadFailure(std::string_view where, const base::Error& err) {
  static base::LogLimiter limiter(kReadFailureBurst, kReadFailureEvery);
  uint64_t held = 0;
  if (!limiter.Allow(held)) return;
  std::string more = held == 0 ? "" : fmt::format(" ({} more failed reads not logged)", held);
  LOG("Failed to read {}: {}{}", where, base::LogSafe(err.Text(), kLoggedErrorBytes), more);
}

EventStore::EventStore(std::shared_ptr<const Config> config, std::string tenant,
                       std::string_view where, Broadcaster broadcast, StoreOptions options)
    : config_(std::move(config)),
      tenant_(std::move(tenant)),
      identity_(std::string(where) + '\0' + tenant_),
      broadcast_(std::move(broadcast)),
      options_(std::move(options)),
      generation_(generationOf(identity_)) {}

std::optional<nostr::Event> EventStore::QueryFirst(const nostr::Filter& filter) const {
  nostr::Filter f = filter;
  f.limit = 1;
  f.limitZero = false;
  std::optional<nostr::Event> found;
  QueryEvents(f, 0, [&](const nostr::Event& ev) {
    found = ev;
    return false;
  });
  return found;
}

bool EventStore::isReserved(const nostr::Event& event) const {
  if (options_.reservedPrefix.empty() || event.kind != options_.reservedKind) return false;
  return std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& t) {
    return t.size() >= 2 && t[0] == "d" && t[1].starts_with(options_.reservedPrefix);
  });
}

bool EventStore::isWatched(nostr::Kind kind) const {
  return std::find(options_.watchedKinds.begin(), options_.watchedKinds.end(), kind) !=
         options_.watchedKinds.end();
}

base::Status EventStore::DeleteEvents(std::span<const nostr::ID> ids) {
  size_t failed = 0;
  std::optional<base::Error> first;
  for (const nostr::ID& id : ids) {
    auto st = DeleteEvent(id);
    if (!st && failed++ == 0) first = st.error();
  }
  if (failed == 0) return {};
  return base::Fail(
      base::Wrap(fmt::format("failed to delete {} of {} events: ", failed, ids.size()), *first));
}

base::Status EventStore::StoreEvent(const nostr::Event& event) {
  if (nostr::IsReplaceable(event.kind) || nostr::IsAddressable(event.kind))
    return ReplaceEvent(event);
  auto st = SaveEvent(event);
  if (!st && st.error().Is(ErrDupEvent())) return {};
  return st;
}

base::Status EventStore::SignAndStoreEvent(nostr::Event& event, bool broadcast) {
  if (config_ == nullptr) return base::Fail("no configuration to sign with");
  if (auto st = config_->Sign(event); !st) return st;
  if (auto st = StoreEvent(event); !st) return st;
  if (broadcast && broadcast_) broadcast_(event);
  return {};
}

base::Status EventStore::SignAndStoreEvents(std::span<nostr::Event> events, bool broadcast) {
  if (config_ == nullptr) return base::Fail("no configuration to sign with");
  for (nostr::Event& event : events)
    if (auto st = config_->Sign(event); !st) return st;
  struct Waiting {
    explicit Waiting(size_t n) : left(n) {}
    base::Mutex mu;
    base::CondVar done;
    size_t left GUARDED_BY(mu);
    base::Status first GUARDED_BY(mu);  // the first error
  };
  auto waiting = std::make_shared<Waiting>(events.size());
  auto finished = [waiting](base::Status st) {
    base::MutexLock lock(waiting->mu);
    if (!st && !st.error().Is(ErrDupEvent()) && waiting->first) waiting->first = std::move(st);
    if (--waiting->left == 0) waiting->done.NotifyAll();
  };
  for (const nostr::Event& event : events) {
    if (nostr::IsRegular(event.kind))
      SaveEventAsync(event, finished);
    else
      finished(StoreEvent(event));
  }
  {
    // As a wait for a commit: it must not keep other work off the pool.
    base::FairPool::BlockingScope blocking(base::FairPool::BlockingScope::kLeavesLane);
    base::MutexLock lock(waiting->mu);
    waiting->done.Wait(waiting->mu, [&]() REQUIRES(waiting->mu) { return waiting->left == 0; });
    if (!waiting->first) return waiting->first;
  }
  if (broadcast && broadcast_)
    for (const nostr::Event& event : events) broadcast_(event);
  return {};
}

}  // namespace pylon

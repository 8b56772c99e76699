#include "pylon/push/push.hpp"

#include <boost/url/parse.hpp>

#include <chrono>
#include <map>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/worker_pool.hpp"
#include "fetch/async_client.hpp"
#include "nostr/filter.hpp"
#include "nostr/json.hpp"
#include "nostr/keys.hpp"
#include "nostr/tags.hpp"
#include "pylon/kinds/kinds.hpp"
#include "pylon/push/push_delivery.hpp"
#include "pylon/store/store.hpp"

namespace pylon {
namespace {

// Whether any tag named `key` holds a filter that matches; values that do
// not parse are passed over.
bool anyFilterMatches(const nostr::Tags& tags, std::string_view key, const nostr::Event& event) {
  for (const nostr::Tag& t : nostr::FindAll(tags, key)) {
    nostr::Filter f;
    if (nostr::UnmarshalJSON(f, t[1]) && nostr::Matches(f, event)) return true;
  }
  return false;
}

// A flood of dropped notices writes one line a second, not one per notice.
void logDrop(const nostr::ID& subscription, std::string_view why) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> lastLog{0};
  static std::atomic<uint64_t> dropped{0};
  const uint64_t n = dropped.fetch_add(1) + 1;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t last = lastLog.load();
  if (now == last || !lastLog.compare_exchange_strong(last, now)) return;
  dropped.fetch_sub(n);
  LOG("Dropping push notice for subscription {}: {} ({} dropped)", nostr::Hex(subscription), why,
      n);
}

constexpr std::string_view kQueueFull = "delivery queue is full";
constexpr std::string_view kCallbackQueueFull = "its callback's queue is full";

}  // namespace

PushManager::PushManager(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
                         PushOptions options)
    : config_(std::move(config)), events_(std::move(events)), options_(options) {}

void PushManager::Enable() { enabled_ = true; }

void PushManager::Stop() { stopped_ = true; }

std::string PushManager::Payload(const nostr::Event& event, const std::string& relayURL,
                                 bool includeEvent) {
  std::string out = "{\"id\":\"" + nostr::Hex(event.id) + "\",\"relay\":";
  nostr::AppendEventJSONString(out, relayURL);
  if (includeEvent) {
    out += ",\"event\":";
    nostr::AppendMarshalJSON(out, event);
  }
  out += '}';
  return out;
}

void PushManager::HandleEvent(const nostr::Event& event) {
  if (!enabled_ || stopped_ || !readRule_) return;

  // Read first, decide after: the checks below query the store themselves.
  nostr::Filter all;
  all.kinds = std::vector<nostr::Kind>{kKindPushSubscription};
  std::vector<nostr::Event> subscriptions;
  events_->QueryEvents(all, 0, [&](const nostr::Event& s) {
    subscriptions.push_back(s);
    return true;
  });
  if (subscriptions.empty()) return;

  const std::string relayURL = "wss://" + config_->Host + "/";
  const Readers mayRead = readRule_(event);
  // An author may hold several subscriptions: ask for each key once.
  std::map<nostr::PubKey, bool> reads;
  for (const nostr::Event& sub : subscriptions) {
    if (sub.pubkey == event.pubkey || deleting(sub.id)) continue;
    auto known = reads.find(sub.pubkey);
    if (known == reads.end()) known = reads.emplace(sub.pubkey, mayRead(sub.pubkey)).first;
    if (!known->second) continue;
    if (!anyFilterMatches(sub.tags, "filter", event)) continue;
    if (anyFilterMatches(sub.tags, "ignore", event)) continue;
    const nostr::Tag& callback = nostr::Find(sub.tags, "callback");
    if (callback.empty()) continue;
    const bool includeEvent = !nostr::Find(sub.tags, "include_event").empty();

    ++queued_;
    auto send = [self = shared_from_this(), url = callback[1],
                 payload = Payload(event, relayURL, includeEvent),
                 id = sub.id](DeliveryScheduler::Finished finished) mutable {
      self->sendCallback(url, std::move(payload), id, std::move(finished));
    };
    auto posted = DeliveryScheduler::Shared().TryPost({this, callback[1]}, std::move(send));
    if (posted != DeliveryScheduler::Posted::kQueued) {
      --queued_;
      drop(sub.id,
           posted == DeliveryScheduler::Posted::kCallbackFull ? kCallbackQueueFull : kQueueFull);
    }
  }
}

void PushManager::drop(const nostr::ID& subscription, std::string_view why) {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  logDrop(subscription, why);
}

void PushManager::deleteSubscription(const nostr::ID& subscription) {
  // Left stored, it goes at its callback's next 404 or run of failures.
  if (auto st = events_->DeleteEvent(subscription); !st)
    LOG("Failed to delete subscription {}: {}", nostr::Hex(subscription), st.error().Text());
  base::MutexLock lock(errorCountMu_);
  deleting_.erase(subscription);
}

bool PushManager::deleting(const nostr::ID& subscription) {
  base::MutexLock lock(errorCountMu_);
  return deleting_.contains(subscription);
}

void PushManager::sendCallback(const std::string& callback, std::string payload,
                               const nostr::ID& subscription, std::function<void()> finished) {
  if (stopped_ || deleting(subscription)) {
    --queued_;
    finished();
    return;
  }
  fetch::Options options;
  options.timeout = std::chrono::seconds(kCallbackTimeoutSeconds);
  options.cancel = &stopped_;
  options.allowPrivate = options_.allowPrivateNetwork;
  fetch::AsyncClient::Shared().PostJSON(
      callback, std::move(payload), std::move(options),
      [self = shared_from_this(), callback, subscription,
       finished = std::move(finished)](base::Result<fetch::Response> answer) {
        self->onAnswer(callback, answer, subscription);
        --self->queued_;
        finished();
      });
}

void PushManager::onAnswer(const std::string& callback, const base::Result<fetch::Response>& answer,
                           const nostr::ID& subscription) {
  // An unloaded tenant's cut-off deliveries are not the callback's fault.
  if (stopped_) return;
  auto deleteLater = [this, subscription] {
    {
      base::MutexLock lock(errorCountMu_);
      deleting_.insert(subscription);
    }
    base::WorkerPool::Shared().Post(
        [self = shared_from_this(), subscription] { self->deleteSubscription(subscription); });
  };

  if (answer && answer->status == 200) {
    base::MutexLock lock(errorCountMu_);
    errorCounts_.erase(callback);
    return;
  }
  if (answer && answer->status == 404) {
    deleteLater();
    LOG("Callback returned 404, deleting subscription {}", nostr::Hex(subscription));
    base::MutexLock lock(errorCountMu_);
    errorCounts_.erase(callback);
    return;
  }
  int failures;
  {
    base::MutexLock lock(errorCountMu_);
    failures = ++errorCounts_[callback];
  }
  if (failures < kMaxCallbackFailures) return;
  deleteLater();
  LOG("Deleting subscription {} due to {} consecutive failures", nostr::Hex(subscription),
      kMaxCallbackFailures);
  base::MutexLock lock(errorCountMu_);
  errorCounts_.erase(callback);
}

hearth::Verdict PushManager::ValidatePushSubscription(const nostr::Event& event) const {
  const nostr::Tag& d = nostr::Find(event.tags, "d");
  if (d.empty() || d[1].empty()) return {true, "invalid: missing or empty d tag"};

  if (nostr::FindWithValue(event.tags, "relay", "wss://" + config_->Host + "/").empty())
    return {true, "invalid: relay tag does not match this relay's URL"};

  bool anyFilter = false;
  for (const nostr::Tag& t : nostr::FindAll(event.tags, "filter")) {
    anyFilter = true;
    nostr::Filter f;
    if (auto st = nostr::UnmarshalJSON(f, t[1]); !st)
      return {true, "invalid: filter tag contains invalid JSON: " + st.error().Text()};
  }
  if (!anyFilter) return {true, "invalid: at least one filter tag is required"};

  for (const nostr::Tag& t : nostr::FindAll(event.tags, "ignore")) {
    nostr::Filter f;
    if (auto st = nostr::UnmarshalJSON(f, t[1]); !st)
      return {true, "invalid: ignore tag contains invalid JSON: " + st.error().Text()};
  }

  const nostr::Tag* callback = nullptr;
  for (const nostr::Tag& t : nostr::FindAll(event.tags, "callback")) {
    if (callback) return {true, "invalid: too many callback tags"};
    callback = &t;
  }
  if (!callback) return {true, "invalid: missing callback tag"};
  if ((*callback)[1].empty()) return {true, "invalid: empty callback tag"};
  auto url = boost::urls::parse_uri((*callback)[1]);
  std::string scheme = url ? base::ToLowerASCII(url->scheme()) : std::string();
  if (!url || (scheme != "http" && scheme != "https"))
    return {true, "invalid: callback must be a valid HTTP or HTTPS URL"};

  nostr::Filter mine;
  mine.kinds = std::vector<nostr::Kind>{kKindPushSubscription};
  mine.authors = std::vector<nostr::PubKey>{event.pubkey};
  auto count = events_->CountEvents(mine);
  if (!count) return {true, "internal: failed to query database"};
  if (*count > kMaxPushSubscriptions) return {true, "invalid: too many subscriptions registered"};
  return {};
}

}  // namespace pylon

#include "pylon/cluster/live_events.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "base/fair_pool.hpp"
#include "base/log.hpp"
#include "base/log_limiter.hpp"
#include "base/worker_pool.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "pylon/cluster/subjects.hpp"

namespace pylon {

namespace {

// Messages of one tenant waiting for delivery at most; past that, its
// subscriptions are closed (kLiveInterrupted) rather than left missing
// what was dropped.
constexpr size_t kMaxQueued = 10'000;
// How long a new subscription waits for the server to have it, so that
// what other nodes publish once its stored events are sent reaches it.
constexpr auto kSubscribeWait = std::chrono::seconds(1);

std::string hexOf(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

base::LogLimiter& sendLimiter() {
  static auto* limiter = new base::LogLimiter(5, std::chrono::seconds(10));
  return *limiter;
}

}  // namespace

class LiveEvents::Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(LiveEvents& owner, std::string subject)
      : owner_(owner), subject_(std::move(subject)), lane_(base::FairPool::Messages().NewLane(1)) {}

  void Add(const std::shared_ptr<hearth::Relay>& relay) {
    base::MutexLock lock(mu_);
    std::erase_if(relays_, [](const auto& r) { return r.expired(); });
    relays_.push_back(relay);
  }

  std::vector<std::shared_ptr<hearth::Relay>> Relays() {
    base::MutexLock lock(mu_);
    return liveRelays();
  }

  void Publish(const nostr::Event& event) {
    std::string message = owner_.nodeID_;
    message.push_back('\n');
    nostr::AppendMarshalJSON(message, event);
    if (message.size() > kMaxMessage) {
      return logSendFailure(
          fmt::format("event {} is {} bytes", nostr::Hex(event.id), message.size()));
    }
    if (auto st = owner_.conn_->Publish(subject_, message); !st) logSendFailure(st.error().Text());
  }

  // Takes the subject while a relay of the tenant listens, and lets it go
  // once none does. Each change of interest calls this after it; the state
  // read here under the lock is the latest, so calls in any order end
  // right.
  void Reconsider() {
    bool subscribed = false;
    {
      base::MutexLock lock(mu_);
      bool listening = false;
      for (const auto& r : liveRelays()) listening = listening || r->Listeners().Listening();
      if (listening == (sub_ != nullptr)) return;
      if (!listening) {
        sub_.reset();
        return;
      }
      std::weak_ptr<Channel> weak = weak_from_this();
      auto sub = owner_.conn_->Subscribe(subject_, [weak](std::string_view data) {
        if (auto self = weak.lock()) self->received(data);
      });
      if (!sub) {
        LOG("Live events of other nodes not taken: {}", sub.error().Text());
        return;
      }
      sub_ = std::move(*sub);
      subscribed = true;
    }
    if (subscribed && owner_.linked_.load(std::memory_order_acquire)) {
      base::FairPool::BlockingScope waiting;
      (void)owner_.conn_->Flush(kSubscribeWait);  // a late subscription only misses the window
    }
  }

  void Close(const std::string& reason) {
    for (const auto& r : Relays()) r->CloseSubscriptions(reason);
  }

  void Drop() {
    base::MutexLock lock(mu_);
    sub_.reset();
  }

 private:
  std::vector<std::shared_ptr<hearth::Relay>> liveRelays() REQUIRES(mu_) {
    std::vector<std::shared_ptr<hearth::Relay>> out;
    for (const auto& w : relays_)
      if (auto r = w.lock()) out.push_back(std::move(r));
    return out;
  }

  // On the client library's delivery thread: what is not this node's own
  // goes to the lane, in arrival order.
  void received(std::string_view data) {
    if (data.size() > kMaxMessage) return;
    const size_t newline = data.find('\n');
    if (newline == std::string_view::npos || data.substr(0, newline) == owner_.nodeID_) return;
    if (queued_.fetch_add(1, std::memory_order_relaxed) >= kMaxQueued) {
      queued_.fetch_sub(1, std::memory_order_relaxed);
      if (!overflowed_.exchange(true)) {
        // After the messages queued before it: those still reach them.
        base::FairPool::Messages().Post(lane_, [self = shared_from_this()] {
          self->Close(std::string(kLiveInterrupted));
          self->overflowed_.store(false);
        });
      }
      return;
    }
    base::FairPool::Messages().Post(
        lane_, [self = shared_from_this(), json = std::string(data.substr(newline + 1))] {
          self->queued_.fetch_sub(1, std::memory_order_relaxed);
          self->deliver(json);
        });
  }

  void deliver(std::string_view json) {
    nostr::Event event;
    // Whoever reaches the NATS server could send on the subject: an event
    // is delivered only with its own id and signature.
    if (!nostr::UnmarshalJSON(event, json) || !nostr::CheckID(event) ||
        !nostr::VerifySignature(event)) {
      return logSendFailure("a message on " + subject_ + " holds no validly signed event");
    }
    for (const auto& r : Relays()) r->DeliverLocally(event);
  }

  static void logSendFailure(const std::string& why) {
    uint64_t held = 0;
    if (!sendLimiter().Allow(held)) return;
    if (held > 0)
      LOG("Live event not passed between nodes: {} ({} more held back)", why, held);
    else
      LOG("Live event not passed between nodes: {}", why);
  }

  LiveEvents& owner_;
  const std::string subject_;
  const std::shared_ptr<base::FairPool::Lane> lane_;  // one at a time: arrival order
  std::atomic<size_t> queued_{0};
  std::atomic<bool> overflowed_{false};
  base::Mutex mu_;
  std::vector<std::weak_ptr<hearth::Relay>> relays_ GUARDED_BY(mu_);
  std::unique_ptr<bus::Subscription> sub_ GUARDED_BY(mu_);
};

base::Result<std::unique_ptr<LiveEvents>> LiveEvents::Start(std::vector<std::string> urls) {
  std::unique_ptr<LiveEvents> live(new LiveEvents());
  std::array<unsigned char, 16> id{};
  if (RAND_bytes(id.data(), id.size()) != 1) std::abort();
  live->nodeID_ = hexOf(id.data(), id.size());
  LiveEvents* self = live.get();
  auto conn = bus::Connection::Connect({.urls = std::move(urls),
                                        .name = "pylon " + live->nodeID_,
                                        .onDisconnected = [self] { self->lost(); },
                                        .onConnected = [self] { self->linked(); }});
  if (!conn) return base::Fail(conn.error());
  live->conn_ = std::move(*conn);
  if (live->conn_->Connected()) live->linked_.store(true, std::memory_order_release);
  live->changes_ = std::make_unique<ChangeNotices>(*live->conn_, live->nodeID_);
  live->changes_->Start();
  live->changesMade_.store(live->changes_.get(), std::memory_order_release);
  LOG("Live events pass between nodes over NATS; this node is {}", live->nodeID_);
  return live;
}

LiveEvents::~LiveEvents() {
  changesMade_.store(nullptr, std::memory_order_release);
  changes_.reset();
  base::MutexLock lock(mu_);
  for (auto& [tenant, ch] : channels_) ch->Drop();
}

std::string LiveEvents::Subject(std::string_view tenant) {
  return TenantSubject("pylon.events.", tenant);
}

std::shared_ptr<LiveEvents::Channel> LiveEvents::channel(const std::string& tenant) {
  base::MutexLock lock(mu_);
  auto& ch = channels_[tenant];
  if (!ch) ch = std::make_shared<Channel>(*this, Subject(tenant));
  return ch;
}

void LiveEvents::Join(const std::string& tenant, const std::shared_ptr<hearth::Relay>& relay) {
  auto ch = channel(tenant);
  ch->Add(relay);
  relay->Hooks.OnBroadcast = [ch](const nostr::Event& event) { ch->Publish(event); };
  relay->Hooks.LiveRefusal = [this]() -> std::optional<std::string> {
    if (linked_.load(std::memory_order_acquire)) return std::nullopt;
    return std::string(kLiveInterrupted);
  };
  std::weak_ptr<Channel> weak = ch;
  relay->Listeners().OnListeningChanged([weak] {
    if (auto c = weak.lock()) c->Reconsider();
  });
}

void LiveEvents::linked() {
  linked_.store(true, std::memory_order_release);
  // Notices sent while the link was down never came.
  if (ChangeNotices* changes = changesMade_.load(std::memory_order_acquire)) changes->AllChanged();
}

void LiveEvents::lost() {
  linked_.store(false, std::memory_order_release);
  std::vector<std::shared_ptr<Channel>> all;
  {
    base::MutexLock lock(mu_);
    for (const auto& [tenant, ch] : channels_) all.push_back(ch);
  }
  base::WorkerPool::Shared().Post([all = std::move(all)] {
    for (const auto& ch : all) ch->Close(std::string(kLiveInterrupted));
  });
}

}  // namespace pylon

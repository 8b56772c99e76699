#include "hearth/negentropy.hpp"

#include <algorithm>
#include <map>
#include <thread>
#include <variant>
#include <vector>

#include "hearth/auth.hpp"
#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"
#include "nostr/normalize.hpp"

namespace hearth {
namespace neg = nostr::negentropy;
using Clock = NegentropySession::Clock;

namespace {

constexpr const char* kClosed = "CLOSED";
constexpr const char* kTooManySessions = "blocked: too many sessions";
constexpr const char* kInvalidLimit = "invalid limit 0";
constexpr const char* kTooManyItems = "blocked: too many events to reconcile, narrow the filter";
constexpr const char* kConnectionFull =
    "blocked: too many events in open reconciliations, close one first";
constexpr const char* kProcessFull =
    "blocked: too many reconciliations in progress, try again later";
// Items taken from the budgets at once while a set is read: few atomic
// operations per set, exact once a budget runs short.
constexpr size_t kChargeChunk = 4096;
// How often the sweep looks; a session thus lasts between the idle time-out
// and that plus this when nobody asks for it.
constexpr auto kSweepInterval = std::chrono::seconds(30);

void sendErr(WebSocket& ws, const std::string& id, const std::string& reason) {
  ws.WriteJSON(nostr::negentropy::ErrorEnvelope{id, reason}.MarshalJSON());
}

void sendMsg(WebSocket& ws, const std::string& id, std::string message) {
  ws.WriteJSON(nostr::negentropy::MessageEnvelope{id, std::move(message)}.MarshalJSON());
}

// The process's one sweep: the connections that opened a session, looked at
// every kSweepInterval on one thread. A connection leaves the list when it
// is gone or holds no session any more. Never destroyed, so that its thread
// does not race static destruction at exit.
class SessionSweep {
 public:
  static SessionSweep& Get() {
    static SessionSweep* sweep = new SessionSweep();
    return *sweep;
  }

  std::vector<std::shared_ptr<WebSocket>> Of(const Relay& relay) {
    std::vector<std::shared_ptr<WebSocket>> out;
    base::MutexLock lock(mu_);
    for (const auto& w : watched_)
      if (auto ws = w.lock(); ws && !ws->IsClosed() && &ws->relay() == &relay)
        out.push_back(std::move(ws));
    return out;
  }

  void Watch(const std::shared_ptr<WebSocket>& ws) {
    base::MutexLock lock(mu_);
    for (const auto& w : watched_)
      if (w.lock() == ws) return;
    watched_.push_back(ws);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

 private:
  void run() {
    base::MutexLock lock(mu_);
    for (;;) {
      wake_.WaitFor(mu_, kSweepInterval);
      std::vector<std::shared_ptr<WebSocket>> live;
      std::erase_if(watched_, [&](const std::weak_ptr<WebSocket>& w) {
        auto ws = w.lock();
        if (!ws || ws->IsClosed()) return true;
        live.push_back(std::move(ws));
        return false;
      });
      // Pruning takes each connection's state lock: not under ours.
      lock.Unlock();
      std::vector<WebSocket*> empty;
      const auto now = Clock::now();
      for (const auto& ws : live)
        if (PruneIdleNegentropySessions(*ws, now) == 0) empty.push_back(ws.get());
      live.clear();  // the last owner of a connection may be here
      lock.Lock();
      std::erase_if(watched_, [&](const std::weak_ptr<WebSocket>& w) {
        auto ws = w.lock();
        // A connection that opened a new session meanwhile stays.
        return ws && std::find(empty.begin(), empty.end(), ws.get()) != empty.end() &&
               ws->WithState([](ConnectionState& s) { return s.negentropySessions.empty(); });
      });
    }
  }

  base::Mutex mu_;
  base::CondVar wake_;
  std::vector<std::weak_ptr<WebSocket>> watched_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

void handleOpen(const Context& ctx, WebSocket& ws, const nostr::negentropy::OpenEnvelope& open) {
  Relay& relay = ws.relay();
  const std::string& id = open.subscriptionID;
  const size_t openNow = PruneIdleNegentropySessions(ws, Clock::now());
  // A NEG-OPEN under an open id abandons that session: it goes first, so
  // that its items do not count against the new one.
  std::shared_ptr<NegentropySession> replaced;
  auto budget = ws.WithState([&](ConnectionState& s) {
    if (auto it = s.negentropySessions.find(id); it != s.negentropySessions.end()) {
      replaced = std::move(it->second);
      s.negentropySessions.erase(it);
    }
    if (!s.reconcileItems)
      s.reconcileItems = std::make_shared<ItemBudget>(relay.Options.MaxReconcileItems);
    return s.reconcileItems;
  });
  if (!replaced && openNow >= kMaxNegentropySessions) return sendErr(ws, id, kTooManySessions);
  replaced.reset();

  auto charge = std::make_unique<ItemCharge>(std::move(budget), ProcessReconcileBudget());
  auto vector = relay.startNegentropySession(ctx, open.filter, charge.get());
  if (!vector) {
    if (vector.error().Text().starts_with("auth-required:")) RequestAuth(ctx);
    return sendErr(ws, id, vector.error().Text());
  }
  auto session = std::make_shared<NegentropySession>(std::move(*vector), std::move(charge));
  base::Result<std::string> reply;
  {
    base::MutexLock lock(session->mu);
    reply = session->neg.Reconcile(open.message);
  }
  if (!reply) return sendErr(ws, id, reply.error().Text());

  // Registered before the reply goes out, so that the client's next
  // message finds it.
  session->Touch();
  ws.WithState([&](ConnectionState& s) { s.negentropySessions[id] = session; });
  SessionSweep::Get().Watch(ws.shared_from_this());
  sendMsg(ws, id, std::move(*reply));
}

void handleMsg(WebSocket& ws, const nostr::negentropy::MessageEnvelope& msg) {
  const std::string& id = msg.subscriptionID;
  const auto now = Clock::now();
  Relay& relay = ws.relay();
  const uint64_t epoch = relay.ReaderEpoch();
  auto session = ws.WithState([&](ConnectionState& s) -> std::shared_ptr<NegentropySession> {
    auto it = s.negentropySessions.find(id);
    if (it == s.negentropySessions.end()) return nullptr;
    if (it->second->IdleAt(now)) {
      s.negentropySessions.erase(it);
      return nullptr;
    }
    it->second->Touch();
    return it->second;
  });
  if (!session) return sendErr(ws, id, kClosed);
  // A reader whose right to read has ended gets no further items: this
  // session and every other of the connection end, told why.
  if (!relay.KeepReading(ws, epoch)) return;

  base::Result<std::string> reply;
  {
    base::MutexLock lock(session->mu);
    reply = session->neg.Reconcile(msg.message);
  }
  if (!reply) {
    // Only this session goes: a NEG-OPEN under the same id since then made
    // a new one.
    ws.WithState([&](ConnectionState& s) {
      auto it = s.negentropySessions.find(id);
      if (it != s.negentropySessions.end() && it->second == session) s.negentropySessions.erase(it);
    });
    return sendErr(ws, id, reply.error().Text());
  }
  session->Touch();
  sendMsg(ws, id, std::move(*reply));
}

}  // namespace

size_t PruneIdleNegentropySessions(const WebSocket& ws, Clock::time_point now) {
  // Sessions leave the map under the lock, but are freed after it: a big
  // vector takes a while.
  std::vector<std::shared_ptr<NegentropySession>> idle;
  size_t left = ws.WithState([&](ConnectionState& s) {
    std::erase_if(s.negentropySessions, [&](auto& entry) {
      if (!entry.second->IdleAt(now)) return false;
      idle.push_back(std::move(entry.second));
      return true;
    });
    return s.negentropySessions.size();
  });
  return left;
}

std::vector<std::string> EndNegentropySessions(const WebSocket& ws) {
  std::vector<std::string> ids;
  std::map<std::string, std::shared_ptr<NegentropySession>, std::less<>> gone;  // freed unlocked
  ws.WithState([&](ConnectionState& s) { gone.swap(s.negentropySessions); });
  for (const auto& [id, session] : gone) ids.push_back(id);
  return ids;
}

std::vector<std::shared_ptr<WebSocket>> NegentropyConnections(const Relay& relay) {
  return SessionSweep::Get().Of(relay);
}

void HandleNegentropyMessage(const Context& ctx, WebSocket& ws,
                             const nostr::negentropy::NegEnvelope& message) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, nostr::negentropy::OpenEnvelope>) {
          handleOpen(ctx, ws, m);
        } else if constexpr (std::is_same_v<T, nostr::negentropy::MessageEnvelope>) {
          handleMsg(ws, m);
        } else if constexpr (std::is_same_v<T, nostr::negentropy::CloseEnvelope>) {
          std::shared_ptr<NegentropySession> gone;  // freed outside the lock
          ws.WithState([&](ConnectionState& s) {
            auto it = s.negentropySessions.find(m.subscriptionID);
            if (it == s.negentropySessions.end()) return;
            gone = std::move(it->second);
            s.negentropySessions.erase(it);
          });
        }
        // A client's NEG-ERR needs no answer.
      },
      message);
}

ItemBudget& ProcessReconcileBudget() {
  // Never destroyed: sessions may be freed while the process exits.
  static ItemBudget* budget = new ItemBudget(kMaxReconcileItemsPerProcess);
  return *budget;
}

base::Result<std::unique_ptr<neg::Vector>> Relay::startNegentropySession(
    const Context& ctx, const nostr::Filter& filter, ItemCharge* charge) {
  if (filter.limitZero) return base::Fail(base::Error(kInvalidLimit));
  const Context negCtx = ctx.WithNegentropy();
  if (Hooks.OnRequest) {
    Verdict v = Hooks.OnRequest(negCtx, filter);
    if (v.reject) return base::Fail(base::Error(nostr::NormalizeOKMessage(v.message, "blocked")));
  }
  auto vector = std::make_unique<neg::Vector>(kNegentropyInitialItems);
  const size_t cap = Options.MaxReconcileItems;
  size_t count = 0;
  bool tooMany = false;
  ItemCharge::Refusal refused = ItemCharge::Refusal::None;
  // Expired events are stored until the next check but offered to nobody.
  const std::vector<nostr::ID> expired = ExpiredIDs();
  auto add = [&](nostr::Timestamp createdAt, const nostr::ID& id) {
    // The wire carries times from 0 up, so an event dated before 1970
    // cannot take part; a REQ still serves it.
    if (createdAt < 0) return true;
    if (!expired.empty() && std::binary_search(expired.begin(), expired.end(), id)) return true;
    if (count == cap) {
      tooMany = true;
      return false;
    }
    if (charge && count == charge->Held()) {
      refused = charge->Take(std::min(kChargeChunk, cap - count));
      if (refused != ItemCharge::Refusal::None) refused = charge->Take(1);
      if (refused != ItemCharge::Refusal::None) return false;
    }
    vector->Insert(createdAt, id);
    ++count;
    return true;
  };
  base::Status read;
  if (Hooks.QueryStoredIDs) {
    read = Hooks.QueryStoredIDs(negCtx, filter, add);
  } else if (Hooks.QueryStored) {
    read = Hooks.QueryStored(negCtx, filter,
                             [&](const nostr::Event& ev) { return add(ev.createdAt, ev.id); });
  }
  if (!read) return base::Fail(nostr::NormalizeOKMessage(read.error().Text(), "error"));
  if (charge) charge->Keep(count);
  if (tooMany) return base::Fail(base::Error(kTooManyItems));
  if (refused == ItemCharge::Refusal::First) return base::Fail(base::Error(kConnectionFull));
  if (refused == ItemCharge::Refusal::Second) return base::Fail(base::Error(kProcessFull));
  vector->Seal();
  return vector;
}

}  // namespace hearth

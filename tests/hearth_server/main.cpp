// A relay engine behind the real HTTP server with hooks built for the
// end-to-end tests: an in-memory store and a few recognisable policy
// answers. Settings come from the environment:
//   PORT            listen port (empty: any free port; the port is logged)
//   PING_PERIOD_MS  ping interval, PONG_WAIT_MS read deadline
//   EPHEMERAL_HOOK  "1" sets OnEphemeralEvent
//   AUTH_ON_CONNECT "1" sends the AUTH challenge as soon as a client connects
//   COUNT_HOOKS     "1" sets Count and CountHLL over the in-memory store
//   MAX_QUEUED_BYTES  the bound on one connection's outgoing queue
// Policy: an event whose content is "reject me" is refused with "nope"; one
// whose content is "restricted me" with "restricted: not you"; a filter with
// the search "reject" is refused with "restricted: no such thing"; a filter
// with search "auth" with "auth-required: log in".

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "hearth/errors.hpp"
#include "hearth/handlers.hpp"
#include "hearth/relay.hpp"
#include "httpd/server.hpp"
#include "nostr/kinds.hpp"
#include "nostr/tags.hpp"

namespace {

std::chrono::milliseconds envMs(const char* name, std::chrono::milliseconds def) {
  const char* v = std::getenv(name);
  return v && *v ? std::chrono::milliseconds(std::atoll(v)) : def;
}

class MemoryStore {
 public:
  base::Status Store(const nostr::Event& e) {
    std::lock_guard lock(mu_);
    for (const auto& x : events_)
      if (x.id == e.id) return base::Fail(hearth::ErrDupEvent());
    events_.push_back(e);
    return {};
  }
  base::Status Replace(const nostr::Event& e) {
    std::lock_guard lock(mu_);
    std::string d(nostr::GetD(e.tags));
    bool addressable = nostr::IsAddressable(e.kind);
    std::erase_if(events_, [&](const nostr::Event& x) {
      return x.kind == e.kind && x.pubkey == e.pubkey &&
             (!addressable || nostr::GetD(x.tags) == d) && x.createdAt <= e.createdAt;
    });
    events_.push_back(e);
    return {};
  }
  base::Status Delete(const nostr::ID& id) {
    std::lock_guard lock(mu_);
    std::erase_if(events_, [&](const nostr::Event& x) { return x.id == id; });
    return {};
  }
  void Query(const nostr::Filter& f, const hearth::EventVisitor& visit) {
    std::vector<nostr::Event> found;
    {
      std::lock_guard lock(mu_);
      for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (nostr::Matches(f, *it)) found.push_back(*it);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
    int64_t n = 0;
    for (const auto& e : found) {
      if (f.limit > 0 && n >= f.limit) break;
      ++n;
      if (!visit(e)) break;
    }
  }

 private:
  std::mutex mu_;
  std::vector<nostr::Event> events_;
};

class RelayHandler : public httpd::Handler {
 public:
  explicit RelayHandler(std::shared_ptr<hearth::Relay> r) : relay_(std::move(r)) {}
  void ServeHTTP(httpd::Request& req, httpd::Response& res) override {
    relay_->ServeHTTP(req, res);
  }
  size_t BodyLimit(const httpd::Request& req) const override { return relay_->BodyLimit(req); }

 private:
  std::shared_ptr<hearth::Relay> relay_;
};

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto store = std::make_shared<MemoryStore>();
  auto relay = hearth::Relay::NewRelay();
  hearth::RelayOptions& options = relay->Options;
  hearth::RelayHooks& hooks = relay->Hooks;
  options.PingPeriod = envMs("PING_PERIOD_MS", options.PingPeriod);
  options.PongWait = envMs("PONG_WAIT_MS", options.PongWait);
  hooks.StoreEvent = [store](const hearth::Context&, const nostr::Event& e) {
    return store->Store(e);
  };
  hooks.ReplaceEvent = [store](const hearth::Context&, const nostr::Event& e) {
    return store->Replace(e);
  };
  hooks.DeleteEvent = [store](const hearth::Context&, const nostr::ID& id) {
    return store->Delete(id);
  };
  hooks.QueryStored = [store](const hearth::Context&, const nostr::Filter& f,
                              const hearth::EventVisitor& v) {
    store->Query(f, v);
    return base::Status();
  };
  hooks.OnEvent = [](const hearth::Context&, const nostr::Event& e) -> hearth::Verdict {
    if (e.content == "reject me") return {true, "nope"};
    if (e.content == "restricted me") return {true, "restricted: not you"};
    return {};
  };
  hooks.OnRequest = [](const hearth::Context&, const nostr::Filter& f) -> hearth::Verdict {
    if (f.search == "reject") return {true, "restricted: no such thing"};
    if (f.search == "auth") return {true, "auth-required: log in"};
    return {};
  };
  if (const char* v = std::getenv("EPHEMERAL_HOOK"); v && std::string(v) == "1")
    hooks.OnEphemeralEvent = [](const hearth::Context&, const nostr::Event&) {};
  if (const char* v = std::getenv("AUTH_ON_CONNECT"); v && std::string(v) == "1")
    hooks.OnConnect = [](const hearth::Context& ctx) { hearth::RequestAuth(ctx); };

  if (const char* v = std::getenv("COUNT_HOOKS"); v && std::string(v) == "1") {
    hooks.Count = [store](const hearth::Context&,
                          const nostr::Filter& f) -> base::Result<uint32_t> {
      uint32_t n = 0;
      nostr::Filter all = f;
      all.limit = 0;
      store->Query(all, [&](const nostr::Event&) {
        ++n;
        return true;
      });
      return n;
    };
    hooks.CountHLL = [store](const hearth::Context&, const nostr::Filter& f,
                             int offset) -> base::Result<hearth::CountAnswer> {
      nostr::hyperloglog::HyperLogLog sketch(offset);
      uint32_t n = 0;
      nostr::Filter all = f;
      all.limit = 0;
      store->Query(all, [&](const nostr::Event& e) {
        ++n;
        sketch.Add(e.pubkey);
        return true;
      });
      return hearth::CountAnswer{n, sketch};
    };
  }
  if (const char* v = std::getenv("MAX_QUEUED_BYTES"); v && *v)
    options.MaxQueuedBytes = static_cast<size_t>(std::atoll(v));
  if (const char* v = std::getenv("MAX_RECONCILE_ITEMS"); v && *v) {
    options.Negentropy = true;
    options.MaxReconcileItems = static_cast<size_t>(std::atoll(v));
  }

  const char* portEnv = std::getenv("PORT");
  // Loopback only: the tests that drive it are its only clients.
  httpd::Server server(std::string("127.0.0.1:") + (portEnv ? portEnv : ""),
                       std::make_shared<RelayHandler>(relay));
  if (auto st = server.Start(); !st) {
    LOG("HTTP server error: {}", st.error().Text());
    return 1;
  }
  LOG("running on :{}", server.Port());
  int sig = 0;
  sigwait(&signals, &sig);
  _exit(0);
}

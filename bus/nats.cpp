#include "bus/nats.hpp"

#include <nats/nats.h>

#include <atomic>
#include <mutex>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "bus/urls.hpp"

namespace bus {

namespace {

// Threads that deliver the messages of every subscription of the process.
constexpr int kDeliveryThreads = 2;
// A lost server is asked again this often, for ever.
constexpr int64_t kReconnectWaitMs = 500;
// A link that stays silent (a cut cable, not a closed socket) counts as
// lost after this many unanswered pings at this interval.
constexpr int64_t kPingIntervalMs = 2000;
constexpr int kMaxPingsOut = 2;

base::Error natsError(std::string_view what, natsStatus s) {
  return base::Error(fmt::format("{}: {}", what, natsStatus_GetText(s)));
}

std::string connectedURL(natsConnection* nc) {
  char buf[512] = {};
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) return "(a server)";
  return Redacted(buf);
}

}  // namespace

// The library calls these on a thread of its own, one at a time, the last
// of them when the connection is closed: the owner's callbacks end with
// the close, and this record only once the library is done with it.
struct Connection::Callbacks {
  std::function<void()> onDisconnected;
  std::function<void()> onConnected;
  std::atomic<bool> closing{false};
  base::Mutex mu;
  base::CondVar cv;
  bool closed GUARDED_BY(mu) = false;

  static void disconnected(natsConnection*, void* closure) {
    auto* self = static_cast<Callbacks*>(closure);
    if (self->closing.load()) return;
    LOG("NATS connection lost: live events from other nodes are interrupted");
    if (self->onDisconnected) self->onDisconnected();
  }
  static void connected(natsConnection* nc, void* closure) {
    auto* self = static_cast<Callbacks*>(closure);
    if (self->closing.load()) return;
    LOG("NATS connected to {}", connectedURL(nc));
    if (self->onConnected) self->onConnected();
  }
  static void closedDone(natsConnection*, void* closure) {
    auto* self = static_cast<Callbacks*>(closure);
    base::MutexLock lock(self->mu);
    self->closed = true;
    self->cv.NotifyAll();
  }
  static void error(natsConnection*, natsSubscription*, natsStatus s, void*) {
    LOG("NATS error: {}", natsStatus_GetText(s));
  }
};

struct Subscription::Box {
  Connection::Handler handler;

  static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* box = static_cast<Box*>(closure);
    box->handler(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
  }
  static void onComplete(void* closure) { delete static_cast<Box*>(closure); }
};

Subscription::~Subscription() {
  // Destroying removes the interest; the box goes once the last callback
  // has returned.
  natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
}

base::Result<std::unique_ptr<Connection>> Connection::Connect(Options options) {
  static std::once_flag pool;
  std::call_once(pool, [] { nats_SetMessageDeliveryPoolSize(kDeliveryThreads); });

  std::unique_ptr<Connection> conn(new Connection());
  conn->callbacks_ = std::make_unique<Callbacks>();
  conn->callbacks_->onDisconnected = std::move(options.onDisconnected);
  conn->callbacks_->onConnected = std::move(options.onConnected);
  Callbacks* cb = conn->callbacks_.get();

  natsOptions* opts = nullptr;
  if (natsStatus s = natsOptions_Create(&opts); s != NATS_OK)
    return base::Fail(natsError("NATS options", s));
  std::vector<const char*> servers;
  for (const auto& u : options.urls) servers.push_back(u.c_str());
  natsStatus s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, options.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, kMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &Callbacks::disconnected, cb);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &Callbacks::connected, cb);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &Callbacks::error, cb);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &Callbacks::closedDone, cb);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, &Callbacks::connected, cb);
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    return base::Fail(natsError("NATS options", s));
  }
  s = natsConnection_Connect(&conn->nc_, opts);
  natsOptions_Destroy(opts);
  if (s == NATS_OK) {
    LOG("NATS connected to {}", connectedURL(conn->nc_));
  } else if (s == NATS_NOT_YET_CONNECTED) {
    LOG("NATS not reachable yet: live events from other nodes wait for it");
  } else {
    return base::Fail(natsError("NATS connect", s));
  }
  return conn;
}

Connection::~Connection() {
  callbacks_->closing.store(true);
  natsConnection_Close(nc_);
  {
    base::MutexLock lock(callbacks_->mu);
    const bool done =
        callbacks_->cv.WaitFor(callbacks_->mu, std::chrono::seconds(5),
                               [&]() REQUIRES(callbacks_->mu) { return callbacks_->closed; });
    // A library stuck past the bound may still call in: the record is
    // left to it rather than freed under it.
    if (!done) (void)callbacks_.release();
  }
  natsConnection_Destroy(nc_);
}

base::Status Connection::Publish(const std::string& subject, std::string_view data) {
  natsStatus s =
      natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return base::Fail(natsError("NATS publish", s));
  return {};
}

base::Result<std::unique_ptr<Subscription>> Connection::Subscribe(const std::string& subject,
                                                                  Handler handler) {
  auto* box = new Subscription::Box{std::move(handler)};
  natsSubscription* sub = nullptr;
  natsStatus s =
      natsConnection_Subscribe(&sub, nc_, subject.c_str(), &Subscription::Box::onMessage, box);
  if (s != NATS_OK) {
    delete box;
    return base::Fail(natsError("NATS subscribe", s));
  }
  if (s = natsSubscription_SetOnCompleteCB(sub, &Subscription::Box::onComplete, box);
      s != NATS_OK) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    // The handler may still be running: the box is left rather than freed
    // under it.
    return base::Fail(natsError("NATS subscribe", s));
  }
  return std::unique_ptr<Subscription>(new Subscription(sub, box));
}

base::Status Connection::Flush(std::chrono::milliseconds timeout) {
  if (natsStatus s = natsConnection_FlushTimeout(nc_, timeout.count()); s != NATS_OK)
    return base::Fail(natsError("NATS flush", s));
  return {};
}

bool Connection::Connected() const {
  return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

}  // namespace bus

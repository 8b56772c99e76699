#pragma once
// Our side of a NATS connection (the nats.c client): connect to a list of
// servers, publish, subscribe. The connection is retried for ever, at the
// start as after a loss, and each loss and recovery is one log line; the
// owner hears of both through callbacks.
//
// Callbacks (messages, loss, recovery) run on the client library's threads:
// they must be brief and hand real work to the process's pools. Messages of
// one subscription arrive one at a time, in the order the server sent them
// (the library's shared delivery threads each serve a fixed set of
// subscriptions), so one thread or a process has a few, whatever the
// number of subscriptions.
//
// Thread safety: every member may be called from any thread. A
// Subscription must end before its Connection.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct __natsConnection;
struct __natsSubscription;

namespace bus {

struct Options {
  std::vector<std::string> urls;  // ParseURLs
  std::string name;               // what the server shows for this client
  // The connection was lost; it is being retried.
  std::function<void()> onDisconnected;
  // The connection is back (or made for the first time after a failed
  // start): subscriptions are in place again.
  std::function<void()> onConnected;
};

class Subscription {
 public:
  ~Subscription();  // the server forgets it; no callback runs after
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend class Connection;
  struct Box;
  Subscription(__natsSubscription* sub, Box* box) : sub_(sub), box_(box) {}
  __natsSubscription* sub_;
  Box* box_;  // freed by the library's completion callback
};

class Connection {
 public:
  // Connects, or goes on trying in the background when no server answers
  // yet (Connected() is false until one does). Fails only on settings the
  // library refuses.
  static base::Result<std::unique_ptr<Connection>> Connect(Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues `data` on `subject`; while disconnected, the library keeps what
  // it can for the next connection.
  base::Status Publish(const std::string& subject, std::string_view data);

  using Handler = std::function<void(std::string_view data)>;
  base::Result<std::unique_ptr<Subscription>> Subscribe(const std::string& subject,
                                                        Handler handler);
  // Waits until the server has seen everything sent before, subscriptions
  // included, or `timeout` passed.
  base::Status Flush(std::chrono::milliseconds timeout);

  bool Connected() const;

 private:
  struct Callbacks;
  Connection() = default;
  __natsConnection* nc_ = nullptr;
  std::unique_ptr<Callbacks> callbacks_;
};

}  // namespace bus

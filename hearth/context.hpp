#pragma once
// The call context every hook receives: a cancellable value that carries up
// to four items (the connection, the subscription id, the key authenticated
// by an HTTP auth header, the internal-call mark).
//
// Contexts are cheap values. Derived contexts share their parent's
// cancellation: cancelling a parent makes every child Done(); cancelling a
// child leaves the parent alone. A context that carries a connection is
// also Done() once that connection has closed.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "nostr/types.hpp"

namespace hearth {

class WebSocket;

class Context {
 public:
  // A fresh, uncancelled context without items.
  static Context Background();
  // A connection's context: no cancellation of its own, Done() when the
  // connection closes (a long-lived connection pays no state for it).
  static Context ForConnection(std::shared_ptr<WebSocket> ws);

  // Children that add one item and share this context's cancellation.
  Context WithConnection(std::shared_ptr<WebSocket> ws) const;
  Context WithSubscriptionID(std::string id) const;
  Context WithHTTPAuth(const nostr::PubKey& pk) const;
  Context WithInternalCall() const;
  Context WithNegentropy() const;
  // A child with a cancellation of its own (cancelled also with the parent).
  Context WithCancel() const;

  const std::shared_ptr<WebSocket>& Connection() const { return ws_; }
  const std::string* SubscriptionID() const { return subID_ ? &*subID_ : nullptr; }
  const std::optional<nostr::PubKey>& HTTPAuth() const { return httpAuth_; }
  bool IsInternalCall() const { return internal_; }
  bool IsNegentropy() const { return negentropy_; }

  // Cancels this context's own cancellation (and so its children). The first
  // cause wins.
  void Cancel(const base::Error& cause) const;
  bool Done() const;
  // The cause of the nearest cancellation, when Done().
  std::optional<base::Error> Cause() const;

 private:
  struct CancelState {
    std::shared_ptr<CancelState> parent;
    std::atomic<bool> cancelled{false};
    base::Mutex mu;
    std::optional<base::Error> cause GUARDED_BY(mu);
  };

  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<WebSocket> ws_;
  std::optional<std::string> subID_;
  std::optional<nostr::PubKey> httpAuth_;
  bool internal_ = false;
  bool negentropy_ = false;
};

// The connection of a context, or nullptr.
inline const std::shared_ptr<WebSocket>& GetConnection(const Context& ctx) {
  return ctx.Connection();
}
inline bool IsInternalCall(const Context& ctx) { return ctx.IsInternalCall(); }

}  // namespace hearth

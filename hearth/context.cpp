#include "hearth/context.hpp"

#include "hearth/websocket.hpp"

namespace hearth {

Context Context::Background() {
  Context c;
  c.cancel_ = std::make_shared<CancelState>();
  return c;
}

Context Context::ForConnection(std::shared_ptr<WebSocket> ws) {
  Context c;
  c.ws_ = std::move(ws);
  return c;
}

Context Context::WithConnection(std::shared_ptr<WebSocket> ws) const {
  Context c = *this;
  c.ws_ = std::move(ws);
  return c;
}

Context Context::WithSubscriptionID(std::string id) const {
  Context c = *this;
  c.subID_ = std::move(id);
  return c;
}

Context Context::WithHTTPAuth(const nostr::PubKey& pk) const {
  Context c = *this;
  c.httpAuth_ = pk;
  return c;
}

Context Context::WithInternalCall() const {
  Context c = *this;
  c.internal_ = true;
  return c;
}

Context Context::WithNegentropy() const {
  Context c = *this;
  c.negentropy_ = true;
  return c;
}

Context Context::WithCancel() const {
  Context c = *this;
  c.cancel_ = std::make_shared<CancelState>();
  // Null when derived from a ForConnection context; the climb in Done and Cause then ends here.
  c.cancel_->parent = cancel_;
  return c;
}

void Context::Cancel(const base::Error& cause) const {
  if (!cancel_) return;
  base::MutexLock lock(cancel_->mu);
  if (cancel_->cancelled.load(std::memory_order_relaxed)) return;
  cancel_->cause = cause;
  cancel_->cancelled.store(true, std::memory_order_release);
}

bool Context::Done() const {
  for (const CancelState* s = cancel_.get(); s != nullptr; s = s->parent.get())
    if (s->cancelled.load(std::memory_order_acquire)) return true;
  return ws_ && ws_->IsClosed();
}

std::optional<base::Error> Context::Cause() const {
  for (CancelState* s = cancel_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) {
      base::MutexLock lock(s->mu);
      return s->cause;
    }
  }
  if (ws_ && ws_->IsClosed()) return base::Error("connection closed");
  return std::nullopt;
}

}  // namespace hearth

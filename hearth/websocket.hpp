#pragma once
// One client connection as the rest of the engine and the hooks see it: what
// the upgrade request said about the client, the NIP-42 challenge and
// authenticated keys, the state of the relay's features
// (connection_state.hpp), and the outgoing frame queue. The network side
// lives in connection.cpp; tests derive their own recording connections
// from this class.
//
// Thread-safety: every public member may be called from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "hearth/connection_state.hpp"
#include "hearth/context.hpp"
#include "hearth/frame.hpp"
#include "httpd/http.hpp"
#include "nostr/types.hpp"

namespace hearth {

class Relay;

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  WebSocket(std::shared_ptr<Relay> relay, const httpd::Request& request);
  virtual ~WebSocket();

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Read from the upgrade request, which the connection does not keep: the
  // client's address (GetIPFromRequest), its Host field, and the relay's
  // URL as the client sees it, in its ws: or wss: form, which login events
  // must name.
  std::string_view ClientIP() const { return {names_.get(), ipLen_}; }
  std::string_view Host() const { return {names_.get() + ipLen_, hostLen_}; }
  std::string_view RelayURL() const { return {names_.get() + ipLen_ + hostLen_, urlLen_}; }
  // The NIP-42 challenge: the relay's prefix and 16 hex digits of this
  // connection's random bytes.
  std::string Challenge() const;
  Relay& relay() const { return *relay_; }

  // The call context of this connection: it carries the connection and is
  // Done() once the connection has closed. Built on demand so that the
  // record does not own a context that owns the record.
  Context CallContext() { return Context::ForConnection(shared_from_this()); }

  // The most recently authenticated key, if any.
  std::optional<nostr::PubKey> LastAuthed() const;
  std::vector<nostr::PubKey> AuthedPublicKeys() const;
  // Records a successfully authenticated key: an existing key trades places
  // with the last entry; a new one is appended, or, when the list holds
  // `max` keys, the last entry moves over the first and the new key takes
  // the last place.
  void RecordAuth(const nostr::PubKey& pk, size_t max);

  // The mark of a reader check (Relay::KeepReading) made now at `epoch`:
  // it names the epoch and this connection's logins so far, so a pass
  // kept under it lapses when either moves on.
  uint64_t ReaderMark(uint64_t epoch) const;
  bool ReaderPassed(uint64_t mark) const {
    return readerPassed_.load(std::memory_order_acquire) == mark;
  }
  void SetReaderPassed(uint64_t mark) { readerPassed_.store(mark, std::memory_order_release); }

  // Runs `fn(ConnectionState&)` under the connection's state lock and
  // returns its result by value (see connection_state.hpp). Allowed on a
  // const connection: the hooks that see one may keep caches there.
  template <class Fn>
  auto WithState(Fn&& fn) const {
    StateSlot& slot = stateSlot();
    base::MutexLock lock(slot.mu);
    return std::forward<Fn>(fn)(slot.state);
  }

  // Sends one JSON envelope as one text frame, after the final encoding pass
  // (HTML characters escaped, line feed appended). Never blocks; frames to a
  // closed connection are dropped.
  void WriteJSON(std::string_view envelopeJSON);
  // Sends a text frame whose text is already final (Frame below).
  virtual void WriteFrame(Frame frame) = 0;
  // WriteFrame for each frame, in order, handed over at once: a burst
  // costs the connection one hand-over, not one per frame. The frames are
  // moved from.
  virtual void WriteFrames(std::span<Frame> frames) {
    for (Frame& f : frames) WriteFrame(std::move(f));
  }
  // Called while one of this connection's messages is handled: the next
  // message waits, after the handler has returned, until the returned
  // function is called (once, from any thread). Empty where messages
  // cannot wait so; the handler then finishes its work before returning.
  virtual std::function<void()> DeferNextMessage() { return nullptr; }
  // Called while one of this connection's messages is handled: takes the
  // message's place among the answers still to come (answer_line.hpp) and
  // lets the next message start as soon as the handler returns. The
  // returned function is called once, from any thread, with the work that
  // answers the message; that work then runs on the relay's lane after
  // every answer placed before it. Empty where messages cannot overtake
  // one another.
  using Place = std::function<void(std::function<void()>)>;
  virtual Place TakePlace() { return nullptr; }
  // Whether some placed answer has not run yet.
  virtual bool AnswersWaiting() const { return false; }
  // Called while one of this connection's messages is handled, before the
  // handler has done anything: the message is handled again, from the
  // start, once every placed answer has run, and true tells the handler to
  // return at once. False where messages cannot be held so.
  virtual bool HoldUntilAnswered() { return false; }

  // Ends the connection (network close and cleanup, once).
  virtual void Close() = 0;

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 protected:
  // Counts the connection among the relay's clients, once it is open.
  void joinRelay();
  // Runs once per connection: marks it closed (which ends its contexts),
  // runs OnDisconnect, removes its listeners and takes it off the count.
  // Subclasses call it when the connection ends.
  void cleanup();

  std::atomic<bool> closed_{false};
  bool joined_ = false;  // set before anything can run cleanup

 private:
  bool hasAuthed_ GUARDED_BY(authMu()) = false;  // lastAuthed_ holds a key
  // Logins recorded, moved after the key they record is in place.
  std::atomic<uint32_t> logins_{0};
  // The ReaderMark of the last reader check passed; 0 for none.
  std::atomic<uint64_t> readerPassed_{0};
  std::shared_ptr<Relay> relay_;
  // The client's address, the Host field (for the log) and the login URL,
  // back to back in one block.
  std::unique_ptr<char[]> names_;
  uint16_t ipLen_ = 0, hostLen_ = 0, urlLen_ = 0;
  uint8_t challenge_[8];  // random

  // The keys logged in with, latest last, guarded by the stripe of
  // base::StripedMutex for this record. The latest is kept in the record
  // (a connection mostly has one); any before it in earlierAuthed_.
  base::Mutex& authMu() const;
  nostr::PubKey lastAuthed_ GUARDED_BY(authMu());
  std::unique_ptr<std::vector<nostr::PubKey>> earlierAuthed_ GUARDED_BY(authMu());
  std::vector<nostr::PubKey> authedLocked() const REQUIRES(authMu());

  // The state and its lock, made by the first WithState: an idle
  // connection pays one pointer for them.
  struct StateSlot {
    base::Mutex mu;
    ConnectionState state GUARDED_BY(mu);
  };
  StateSlot& stateSlot() const;
  mutable std::atomic<StateSlot*> stateSlot_{nullptr};  // owned; freed with the record

  std::once_flag cleanupOnce_;
  const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
};

}  // namespace hearth

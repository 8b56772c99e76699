#include "hearth/websocket.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "base/striped_mutex.hpp"
#include "hearth/handlers.hpp"
#include "hearth/log.hpp"
#include "hearth/relay.hpp"
#include "nostr/hex.hpp"
#include "nostr/html_escape.hpp"
#include "nostr/keys.hpp"

namespace hearth {
namespace {

// The URL a login event must name: the relay's URL with its scheme's
// "http" turned into "ws".
std::string loginURL(const Relay& relay, const httpd::Request& request) {
  std::string url = relay.getBaseURL(request);
  if (size_t pos = url.find("http"); pos != std::string::npos) url.replace(pos, 4, "ws");
  return url;
}

// The challenge of `raw`: the prefix and its 16 lowercase hex characters.
std::string challengeText(std::string_view prefix, const uint8_t (&raw)[8]) {
  std::string out(prefix);
  nostr::HexEncodeAppend(out, raw);
  return out;
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Relay> relay, const httpd::Request& request)
    : relay_(std::move(relay)) {
  // Cut to what the lengths can say; no real address or Host field is
  // that long (the server limits header fields far below it).
  const std::string ip = GetIPFromRequest(request).substr(0, UINT16_MAX);
  const std::string_view host = std::string_view(request.host).substr(0, UINT16_MAX);
  const std::string url = loginURL(*relay_, request).substr(0, UINT16_MAX);
  ipLen_ = static_cast<uint16_t>(ip.size());
  hostLen_ = static_cast<uint16_t>(host.size());
  urlLen_ = static_cast<uint16_t>(url.size());
  names_ = std::make_unique_for_overwrite<char[]>(ip.size() + host.size() + url.size());
  char* out = std::copy(ip.begin(), ip.end(), names_.get());
  out = std::copy(host.begin(), host.end(), out);
  std::copy(url.begin(), url.end(), out);
  if (RAND_bytes(challenge_, sizeof challenge_) != 1) {
    // The process cannot run safely without a random source.
    std::abort();
  }
}

std::string WebSocket::Challenge() const {
  return challengeText(relay_->Options.ChallengePrefix, challenge_);
}

WebSocket::~WebSocket() { delete stateSlot_.load(std::memory_order_acquire); }

WebSocket::StateSlot& WebSocket::stateSlot() const {
  StateSlot* slot = stateSlot_.load(std::memory_order_acquire);
  if (slot) return *slot;
  // Two first calls may race: one slot wins, the other is dropped unused.
  auto made = std::make_unique<StateSlot>();
  if (stateSlot_.compare_exchange_strong(slot, made.get(), std::memory_order_acq_rel))
    return *made.release();
  return *slot;
}

base::Mutex& WebSocket::authMu() const { return base::StripedMutex::For(this); }

std::optional<nostr::PubKey> WebSocket::LastAuthed() const {
  base::MutexLock lock(authMu());
  if (!hasAuthed_) return std::nullopt;
  return lastAuthed_;
}

std::vector<nostr::PubKey> WebSocket::authedLocked() const {
  std::vector<nostr::PubKey> keys;
  if (earlierAuthed_) keys = *earlierAuthed_;
  if (hasAuthed_) keys.push_back(lastAuthed_);
  return keys;
}

std::vector<nostr::PubKey> WebSocket::AuthedPublicKeys() const {
  base::MutexLock lock(authMu());
  return authedLocked();
}

void WebSocket::RecordAuth(const nostr::PubKey& pk, size_t max) {
  base::MutexLock lock(authMu());
  std::vector<nostr::PubKey> keys = authedLocked();
  auto it = std::find(keys.begin(), keys.end(), pk);
  if (it != keys.end()) {
    std::iter_swap(it, keys.end() - 1);
  } else if (keys.size() < max) {
    keys.push_back(pk);
  } else if (!keys.empty()) {
    keys.front() = keys.back();
    keys.back() = pk;
  }
  if (keys.empty()) return;
  lastAuthed_ = keys.back();
  hasAuthed_ = true;
  keys.pop_back();
  if (keys.empty())
    earlierAuthed_.reset();
  else
    earlierAuthed_ = std::make_unique<std::vector<nostr::PubKey>>(std::move(keys));
  logins_.fetch_add(1, std::memory_order_release);
}

uint64_t WebSocket::ReaderMark(uint64_t epoch) const {
  // Read before the check reads the login: a login recorded meanwhile
  // moves the count past this mark. 24 bits of it: a mark comes round
  // again only after 16 million logins within one epoch, and then names a
  // pass of a key this same client logged in with.
  const uint64_t logins = logins_.load(std::memory_order_acquire) & 0xFFFFFF;
  return ((epoch + 1) << 24) | logins;
}

void WebSocket::WriteJSON(std::string_view envelopeJSON) {
  Frame frame;
  frame.head.reserve(envelopeJSON.size() + 16);
  nostr::AppendHTMLEscaped(frame.head, envelopeJSON);
  frame.head.push_back('\n');
  WriteFrame(std::move(frame));
}

void WebSocket::joinRelay() {
  joined_ = true;
  relay_->Listeners().addClient();
}

void WebSocket::cleanup() {
  std::call_once(cleanupOnce_, [this] {
    closed_.store(true, std::memory_order_release);
    if (relay_->Hooks.OnDisconnect) relay_->Hooks.OnDisconnect(CallContext());
    relay_->Listeners().removeListeners(*this);
    if (joined_) relay_->Listeners().removeClient();
    // One line per connection for the operator: where from, how long, and
    // which key it logged in with (its first 8 hex digits only).
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
    const auto key = LastAuthed();
    RELAY_LOG("connection from {} to {} closed after {:.1f} s, {}", ClientIP(), Host(), seconds,
              key ? "key " + nostr::Hex(*key).substr(0, 8) : std::string("not logged in"));
  });
}

}  // namespace hearth

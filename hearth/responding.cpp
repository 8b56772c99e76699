// Stored-event answers to REQ filters, and counts.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include "hearth/handlers.hpp"
#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"
#include "nostr/envelopes.hpp"
#include "nostr/expiration.hpp"
#include "nostr/html_escape.hpp"
#include "nostr/normalize.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

// Counts the filter as done when the handling returns, on every path.
struct Done {
  std::atomic<int>& counter;
  ~Done() { counter.fetch_sub(1, std::memory_order_acq_rel); }
};

// Stored events go to the connection in bursts of this many frames or
// bytes, whichever comes first: one hand-over to the connection's thread,
// and one write of many frames, instead of one of each per event.
constexpr size_t kFramesPerBurst = 64;
constexpr size_t kBytesPerBurst = 64 << 10;

void sendNotice(WebSocket& ws, const std::string& text) {
  nostr::NoticeEnvelope env;
  env.message = text;
  ws.WriteJSON(env.MarshalJSON());
}

}  // namespace

std::optional<base::Error> handleRequest(Relay& relay, const Context& ctx,
                                         const std::string& subscriptionID, std::atomic<int>& eose,
                                         WebSocket& ws, const nostr::Filter& filter,
                                         std::vector<nostr::ID>& sent) {
  Done done{eose};
  if (relay.Hooks.OnRequest) {
    Verdict v = relay.Hooks.OnRequest(ctx, filter);
    if (v.reject) return base::Error(nostr::NormalizeOKMessage(v.message, "blocked"));
  }
  if (filter.limitZero) return std::nullopt;
  if (relay.Hooks.QueryStored) {
    // Expired events stay stored until the manager's next check; they are
    // not served meanwhile.
    const bool expiring = relay.ExpirationEnabled();
    const nostr::Timestamp now = nostr::Now();
    const auto started = std::chrono::steady_clock::now();
    std::vector<Frame> burst;
    size_t burstBytes = 0;
    std::string json, encoded;  // reused for every event
    auto read = relay.Hooks.QueryStored(ctx, filter, [&](const nostr::Event& ev) {
      if (expiring && nostr::IsExpired(ev.tags, now)) return true;
      json.clear();
      nostr::AppendMarshalJSON(json, ev);
      encoded.clear();
      nostr::AppendHTMLEscaped(encoded, json);
      burst.push_back(EventFrame(subscriptionID, encoded));
      burstBytes += burst.back().Size();
      if (burst.size() == kFramesPerBurst || burstBytes >= kBytesPerBurst) {
        ws.WriteFrames(burst);
        burst.clear();
        burstBytes = 0;
      }
      sent.push_back(ev.id);
      // A connection that is gone, or a subscription closed meanwhile,
      // needs no more rows.
      return !ws.IsClosed() && !ctx.Done();
    });
    // What a closed subscription had still waiting is nobody's.
    if (!ctx.Done()) ws.WriteFrames(burst);
    relay.Stats().QueryTook(std::chrono::steady_clock::now() - started);
    if (!read) return base::Error(nostr::NormalizeOKMessage(read.error().Text(), "error"));
  }
  return std::nullopt;
}

namespace {

// How many of the events `filter` counts have expired but are stored
// still: the count is made of the expired ids the filter allows.
uint32_t expiredAmong(Relay& relay, const Context& ctx, const nostr::Filter& filter) {
  std::vector<nostr::ID> expired = relay.ExpiredIDs();
  if (expired.empty()) return 0;
  if (filter.ids) {
    std::vector<nostr::ID> asked = *filter.ids;
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    std::vector<nostr::ID> both;
    std::set_intersection(expired.begin(), expired.end(), asked.begin(), asked.end(),
                          std::back_inserter(both));
    expired = std::move(both);
    if (expired.empty()) return 0;
  }
  nostr::Filter narrowed = nostr::Clone(filter);
  narrowed.ids = std::move(expired);
  auto n = relay.Hooks.Count(ctx, narrowed);
  return n ? *n : 0;
}

}  // namespace

uint32_t handleCountRequest(Relay& relay, const Context& ctx, WebSocket& ws,
                            const nostr::Filter& filter) {
  const RelayHooks& hooks = relay.Hooks;
  if (hooks.OnCount) {
    Verdict v = hooks.OnCount(ctx, filter);
    if (v.reject) {
      sendNotice(ws, v.message);
      return 0;
    }
  }
  if (!hooks.Count) return 0;
  auto n = hooks.Count(ctx, filter);
  if (!n) {
    sendNotice(ws, n.error().Text());
    return 0;
  }
  const uint32_t expired = expiredAmong(relay, ctx, filter);
  return *n > expired ? *n - expired : 0;
}

CountAnswer handleCountRequestWithHLL(Relay& relay, const Context& ctx, WebSocket& ws, int offset,
                                      const nostr::Filter& filter) {
  const RelayHooks& hooks = relay.Hooks;
  if (hooks.OnCount) {
    Verdict v = hooks.OnCount(ctx, filter);
    if (v.reject) {
      sendNotice(ws, v.message);
      return {};
    }
  }
  if (!hooks.CountHLL) return {};
  auto answer = hooks.CountHLL(ctx, filter, offset);
  if (!answer) {
    sendNotice(ws, answer.error().Text());
    return {};
  }
  // The sketch stays as it is: an estimate of distinct authors, which an
  // expired event among thousands hardly moves.
  if (hooks.Count) {
    const uint32_t expired = expiredAmong(relay, ctx, filter);
    answer->count = answer->count > expired ? answer->count - expired : 0;
  }
  return std::move(*answer);
}

}  // namespace hearth

// One received text frame: parse, dispatch by label, answer.

#include <algorithm>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/log_limiter.hpp"
#include "hearth/handlers.hpp"
#include "hearth/live_gate.hpp"
#include "hearth/log.hpp"
#include "hearth/negentropy.hpp"
#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"
#include "nostr/client_auth.hpp"
#include "nostr/envelopes.hpp"
#include "nostr/expiration.hpp"
#include "nostr/hyperloglog.hpp"
#include "nostr/kinds.hpp"
#include "nostr/negentropy/envelopes.hpp"
#include "nostr/protected.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

// Refused logins logged at once at most, then one per interval; and how
// much of a reason (which quotes the client's tags) a line shows.
constexpr int kRefusedLoginBurst = 20;
constexpr auto kRefusedLoginEvery = std::chrono::seconds(1);
constexpr size_t kLoggedReasonBytes = 300;

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

bool isAuthRequired(const base::Error& e) { return e.Text().starts_with("auth-required:"); }

void sendOK(WebSocket& ws, const nostr::ID& id, bool ok, std::string_view reason) {
  nostr::OKEnvelope env;
  env.eventID = id;
  env.ok = ok;
  env.reason = std::string(reason);
  ws.WriteJSON(env.MarshalJSON());
}

void sendClosed(WebSocket& ws, const std::string& id, const std::string& reason) {
  nostr::ClosedEnvelope env;
  env.subscriptionID = id;
  env.reason = reason;
  ws.WriteJSON(env.MarshalJSON());
}

// The OK for a published event, counted for monitoring.
void answerEvent(WebSocket& ws, const nostr::ID& id, bool ok, std::string_view reason) {
  if (ok)
    ws.relay().Stats().EventAccepted();
  else
    ws.relay().Stats().EventRefused(reason);
  sendOK(ws, id, ok, reason);
}

// The refusal of a published event (asking for a login where that is the
// reason).
void refuseEvent(const Context& ctx, WebSocket& ws, const nostr::ID& id, const base::Error& why) {
  if (isAuthRequired(why)) RequestAuth(ctx);
  answerEvent(ws, id, false, why.Text());
}

// The answer to a published event once its fate is known, and its
// broadcast.
void finishEvent(const Context& ctx, WebSocket& ws, const nostr::Event& ev, const IngestResult& r) {
  Relay& relay = ws.relay();
  if (r.error) return refuseEvent(ctx, ws, ev.id, *r.error);
  if (r.skipBroadcast) return answerEvent(ws, ev.id, true, "");

  if (!nostr::IsEphemeral(ev.kind)) {
    // The author hears OK once the event is stored, not after every
    // listener has been reached.
    answerEvent(ws, ev.id, true, "");
    relay.BroadcastEvent(ev);
    return;
  }
  int n = relay.BroadcastEvent(ev);
  if (relay.Hooks.OnEphemeralEvent) return answerEvent(ws, ev.id, true, "handled internally");
  if (n > 0) return answerEvent(ws, ev.id, true, "broadcasted to " + std::to_string(n));
  answerEvent(ws, ev.id, false, "mute: no one was listening for this");
}

// Hands the work that answers a stored event to where it runs.
using Deliver = std::function<void(std::function<void()>)>;

// Stores a checked regular event without holding this thread during the
// commit: the rest (follow-ups, OK, broadcast) is delivered once the store
// has answered.
void storeAsync(const Context& ctx, WebSocket& ws, const nostr::Event& ev,
                std::shared_ptr<InFlightEvents::Entry> inFlight, Deliver deliver) {
  auto self = ws.shared_from_this();
  auto event = std::make_shared<const nostr::Event>(ev);
  ws.relay().Hooks.StoreEventAsync(
      ctx, ev,
      [ctx, self, event, inFlight = std::move(inFlight),
       deliver = std::move(deliver)](base::Status stored) mutable {
        // Everything moves on to the answer, so that the last reference to
        // the connection (and its tenant) is never dropped on the writer.
        deliver([ctx = std::move(ctx), self = std::move(self), event = std::move(event),
                 inFlight = std::move(inFlight), stored = std::move(stored)]() mutable {
          finishEvent(ctx, *self, *event, storedOutcome(self->relay(), ctx, *event, stored));
          inFlight.reset();  // broadcast done
        });
      });
}

// Whether the connection's next messages may be handled while this event
// is stored: a regular event stored through StoreEventAsync that the
// tenant says later checks do not depend on.
bool mayBeOvertaken(const Relay& relay, const nostr::Event& ev) {
  const RelayHooks& hooks = relay.Hooks;
  return nostr::IsRegular(ev.kind) && ev.kind != nostr::KindDeletion && hooks.StoreEventAsync &&
         hooks.StoreMayOverlap && hooks.StoreMayOverlap(ev);
}

// What refuses an event before the tenant's policy is asked.
std::optional<base::Error> checkEvent(const Context& ctx, const Relay& relay,
                                      const nostr::Event& ev) {
  if (!nostr::CheckID(ev)) return base::Error("invalid: id is computed incorrectly");
  if (!nostr::VerifySignature(ev)) return base::Error("invalid: signature is invalid");
  // Served by nobody once expired, so not taken in either.
  if (relay.ExpirationEnabled() && nostr::IsExpired(ev.tags, nostr::Now()))
    return base::Error("invalid: event has expired");
  if (nostr::IsProtected(ev)) {
    auto authed = GetAuthed(ctx);
    if (!authed)
      return base::Error("auth-required: must be published by authenticated event author");
    if (*authed != ev.pubkey) return base::Error("blocked: must be published by event author");
  } else if (nostr::HasEmbeddedProtected(ev)) {
    return base::Error("blocked: can't repost nip70 protected");
  }
  return std::nullopt;
}

// An event the connection's next messages may overtake (mayBeOvertaken):
// once it is on its way to the store the next message starts, and its
// answer waits for its place behind the answers placed before it. With
// answers waiting, a refusal takes its place too.
void handleOvertakable(const Context& ctx, WebSocket& ws, const nostr::Event& ev) {
  Relay& relay = ws.relay();
  std::optional<base::Error> refused = checkEvent(ctx, relay, ev);
  if (!refused) {
    if (auto r = checkNormal(relay, ctx, ev)) refused = std::move(r->error);
  }
  if (refused) {
    WebSocket::Place place = ws.AnswersWaiting() ? ws.TakePlace() : nullptr;
    if (!place) return refuseEvent(ctx, ws, ev.id, *refused);
    place([ctx, self = ws.shared_from_this(), id = ev.id, why = std::move(*refused)] {
      refuseEvent(ctx, *self, id, why);
    });
    return;
  }
  auto inFlight = std::make_shared<InFlightEvents::Entry>(relay.InFlight(), ev.id);
  if (WebSocket::Place place = ws.TakePlace())
    return storeAsync(ctx, ws, ev, std::move(inFlight), std::move(place));
  finishEvent(ctx, ws, ev, storeChecked(relay, ctx, ev));
}

void handleEvent(const Context& ctx, WebSocket& ws, const nostr::Event& ev) {
  Relay& relay = ws.relay();
  if (mayBeOvertaken(relay, ev)) return handleOvertakable(ctx, ws, ev);
  if (auto refused = checkEvent(ctx, relay, ev)) return refuseEvent(ctx, ws, ev.id, *refused);

  const bool ephemeral = nostr::IsEphemeral(ev.kind);
  // From before the write until the broadcast has finished (live_gate.hpp).
  std::shared_ptr<InFlightEvents::Entry> inFlight;
  if (!ephemeral) inFlight = std::make_shared<InFlightEvents::Entry>(relay.InFlight(), ev.id);
  IngestResult r;
  if (ev.kind == nostr::KindDeletion) {
    r = handleNormal(relay, ctx, ev);
    if (!r.error) r.error = handleDeleteRequest(relay, ctx, ev);
  } else if (ephemeral) {
    r.error = handleEphemeral(relay, ctx, ev);
  } else if (relay.Hooks.StoreEventAsync && nostr::IsRegular(ev.kind)) {
    if (auto refused = checkNormal(relay, ctx, ev)) return finishEvent(ctx, ws, ev, *refused);
    if (auto resume = ws.DeferNextMessage()) {
      // The answer runs on the relay's lane, and then the next message.
      Relay* rp = &relay;  // kept alive by the connection the answer holds
      return storeAsync(
          ctx, ws, ev, inFlight, [rp, resume = std::move(resume)](std::function<void()> answer) {
            rp->PostMessageJob([answer = std::move(answer), resume = std::move(resume)] {
              answer();
              resume();
            });
          });
    }
    r = storeChecked(relay, ctx, ev);
  } else {
    r = handleNormal(relay, ctx, ev);
  }
  finishEvent(ctx, ws, ev, r);
}

void handleReq(const Context& ctx, WebSocket& ws, const nostr::ReqEnvelope& req) {
  Relay& relay = ws.relay();
  const RelayOptions& o = relay.Options;
  ListenerRegistry& listeners = relay.Listeners();
  if (req.filters.size() > o.MaxFiltersPerRequest) {
    return sendClosed(ws, req.subscriptionID,
                      "blocked: too many filters in one request (at most " +
                          std::to_string(o.MaxFiltersPerRequest) + ")");
  }
  // A REQ under an id that is still open replaces that subscription.
  if (listeners.hasSubscription(ws, req.subscriptionID))
    listeners.removeListenerId(ws, req.subscriptionID);
  if (listeners.subscriptionCount(ws) >= o.MaxSubscriptionsPerConnection) {
    return sendClosed(ws, req.subscriptionID,
                      "blocked: too many open subscriptions (at most " +
                          std::to_string(o.MaxSubscriptionsPerConnection) + ")");
  }
  std::atomic<int> eose{static_cast<int>(req.filters.size())};
  Context reqCtx = ctx.WithCancel().WithSubscriptionID(req.subscriptionID);
  auto self = ws.shared_from_this();
  // Listening starts before the stored events are read, so that nothing
  // accepted meanwhile is missed; the gate holds what arrives until EOSE.
  auto gate = std::make_shared<LiveGate>();
  for (const nostr::Filter& f : req.filters)
    listeners.addListener(
        self, req.subscriptionID, [reqCtx](const base::Error& cause) { reqCtx.Cancel(cause); }, f,
        gate);
  auto closeWith = [&](const std::string& text) {
    sendClosed(ws, req.subscriptionID, text);
    // Closed as a whole: listeners of its other filters would deliver
    // under an id the client was told is closed.
    listeners.removeListenerId(ws, req.subscriptionID);
    reqCtx.Cancel(base::Error("filter rejected"));
  };
  std::vector<nostr::ID> sent;
  for (const nostr::Filter& f : req.filters) {
    if (ws.IsClosed()) return;  // nobody left to answer
    if (auto err = handleRequest(relay, reqCtx, req.subscriptionID, eose, ws, f, sent)) {
      if (isAuthRequired(*err)) RequestAuth(ctx);
      return closeWith(err->Text());
    }
  }
  // The filters ran one after the other on this task, so every one of them
  // has counted itself done by now.
  nostr::EOSEEnvelope eoseEnv;
  eoseEnv.subscriptionID = req.subscriptionID;
  ws.WriteJSON(eoseEnv.MarshalJSON());
  if (reqCtx.Done()) return;  // closed meanwhile: what was held is nobody's
  if (relay.Hooks.LiveRefusal) {
    if (auto refusal = relay.Hooks.LiveRefusal()) return closeWith(*refusal);
  }
  std::sort(sent.begin(), sent.end());
  if (!gate->Open(ws, sent, relay.InFlight().Snapshot()))
    closeWith("error: too many new events while stored ones were sent, subscribe again");
}

void handleCount(const Context& ctx, WebSocket& ws, const nostr::CountEnvelope& c) {
  Relay& relay = ws.relay();
  if (!relay.Hooks.Count && !relay.Hooks.CountHLL) {
    sendClosed(ws, c.subscriptionID, "unsupported: this relay does not support NIP-45");
    return;
  }
  nostr::CountEnvelope answer;
  answer.subscriptionID = c.subscriptionID;
  const int offset = nostr::hyperloglog::HyperLogLogEventPubkeyOffsetForFilter(c);
  if (offset == -1) {
    answer.count = handleCountRequest(relay, ctx, ws, c);
  } else {
    CountAnswer a = handleCountRequestWithHLL(relay, ctx, ws, offset, c);
    answer.count = a.count;
    if (a.sketch) {
      const auto& regs = a.sketch->GetRegisters();
      answer.hyperLogLog.assign(regs.begin(), regs.end());
    }
  }
  ws.WriteJSON(answer.MarshalJSON());
}

// Refused logins go to the log with their reason, for the operator (a
// proxy that sends the wrong scheme shows here first); one limiter for the
// whole process keeps a flood of them to a trickle.
void logRefusedLogin(const WebSocket& ws, const base::Error& reason) {
  static base::LogLimiter limiter(kRefusedLoginBurst, kRefusedLoginEvery);
  uint64_t held = 0;
  if (!limiter.Allow(held)) return;
  std::string more = held == 0 ? "" : fmt::format(" ({} more refused logins not logged)", held);
  RELAY_LOG("login from {} to {} refused: {}{}", ws.ClientIP(), ws.Host(),
            base::LogSafe(reason.Text(), kLoggedReasonBytes), more);
}

void handleAuth(const Context& /*ctx*/, WebSocket& ws, const nostr::AuthEnvelope& a) {
  Relay& relay = ws.relay();
  // A string in place of an event is validated as an empty event.
  const nostr::Event empty;
  const nostr::Event& ev = a.challenge ? empty : a.event;
  auto pk = nostr::ValidateAuthEvent(ev, ws.Challenge(), ws.RelayURL(), nostr::Now());
  if (!pk) {
    logRefusedLogin(ws, pk.error());
    return sendOK(ws, ev.id, false, "error: failed to authenticate: " + pk.error().Text());
  }
  ws.RecordAuth(*pk, relay.Options.MaxAuthenticatedClients);
  sendOK(ws, ev.id, true, "");
}

}  // namespace

void HandleMessage(const Context& ctx, WebSocket& ws, std::string_view text) {
  Relay& relay = ws.relay();
  auto env = nostr::ParseMessage(text);
  // While answers of earlier events wait for the store, only such events
  // go on; anything else waits for those answers and is then handled anew.
  if (ws.AnswersWaiting()) {
    const auto* e = env ? std::get_if<nostr::EventEnvelope>(&*env) : nullptr;
    if ((!e || !mayBeOvertaken(relay, *e)) && ws.HoldUntilAnswered()) return;
  }
  if (!env) {
    // The reconciliation labels are unknown to the general parser; they
    // are only looked for when the relay offers reconciliation.
    if (env.error().Is(nostr::UnknownLabel()) && relay.Options.Negentropy) {
      if (auto neg = nostr::negentropy::ParseNegMessage(text)) {
        HandleNegentropyMessage(ctx, ws, *neg);
        return;
      }
    }
    nostr::NoticeEnvelope notice;
    notice.message = "failed to parse envelope: " + env.error().Text();
    ws.WriteJSON(notice.MarshalJSON());
    return;
  }
  std::visit(overloaded{
                 [&](const nostr::EventEnvelope& e) { handleEvent(ctx, ws, e); },
                 [&](const nostr::ReqEnvelope& r) { handleReq(ctx, ws, r); },
                 [&](const nostr::CountEnvelope& c) { handleCount(ctx, ws, c); },
                 [&](const nostr::CloseEnvelope& c) {
                   relay.Listeners().removeListenerId(ws, c.subscriptionID);
                 },
                 [&](const nostr::AuthEnvelope& a) { handleAuth(ctx, ws, a); },
                 [](const auto&) {},  // NOTICE, EOSE, OK, CLOSED from clients are ignored
             },
             *env);
}

}  // namespace hearth

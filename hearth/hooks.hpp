#pragma once
// What the engine asks the relay's owner, and the answers it expects. The
// engine decides nothing about access: every decision is one of these hooks,
// and a hook left unset is skipped by its caller.
//
// Hooks are called from many threads at once (message jobs, HTTP handlers,
// the expiration manager) and must be safe for that. They are set while the
// relay is assembled, before it is reachable, and only read afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "hearth/context.hpp"
#include "httpd/http.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/hyperloglog.hpp"
#include "nostr/relay_info.hpp"

namespace hearth {

class WebSocket;

// A policy answer: accepted, or rejected with the text the client is told.
// A refused event or filter whose text lacks a "word: " prefix gets
// "blocked: " in front.
struct Verdict {
  bool reject = false;
  std::string message;  // empty when accepted

  static Verdict Accept() { return {}; }
  static Verdict Reject(std::string message) { return {true, std::move(message)}; }
};

// Called for each event of a query; returning false stops the query.
using EventVisitor = std::function<bool(const nostr::Event&)>;
// Called with the created_at and id of each event of a query; returning
// false stops the query.
using IDVisitor = std::function<bool(nostr::Timestamp, const nostr::ID&)>;

// The answer to a count: the number of matches and, for the filters that
// qualify (nostr/hyperloglog.hpp), a sketch of their distinct authors.
struct CountAnswer {
  uint32_t count = 0;
  std::optional<nostr::hyperloglog::HyperLogLog> sketch;
};

struct RelayHooks {
  // ---- Policy

  // Every incoming event, before it is stored or passed on.
  std::function<Verdict(const Context&, const nostr::Event&)> OnEvent;
  // Every filter of a subscription request, and of a count request.
  std::function<Verdict(const Context&, const nostr::Filter&)> OnRequest;
  std::function<Verdict(const Context&, const nostr::Filter&)> OnCount;
  // True refuses a WebSocket upgrade with 429.
  std::function<bool(const httpd::Request&)> RejectConnection;
  // True keeps one event from one live subscription of one connection.
  std::function<bool(const WebSocket&, const nostr::Filter&, const nostr::Event&)> PreventBroadcast;
  // Asked once per broadcast event, before its listeners: the answer
  // decides for each of them as PreventBroadcast would (which is then not
  // asked), so that the look-ups of one event are shared by all its
  // listeners. Called only during the broadcast of that event.
  using BroadcastVeto = std::function<bool(const WebSocket&, const nostr::Filter&)>;
  std::function<BroadcastVeto(const nostr::Event&)> PreventBroadcastOf;
  // Whether live deliveries to this connection carry zeroed signatures.
  std::function<bool(const WebSocket&)> StripSignatureFor;
  // Whether a connection may go on reading: asked before a live event or a
  // reconciliation step reaches it (Relay::KeepReading), once per
  // connection, login and ReaderEpoch value. A refusal ends the
  // connection's subscriptions and reconciliation sessions, each told the
  // refusal's text. Unset: always.
  std::function<Verdict(const WebSocket&)> OnReader;
  // A number that moves whenever an answer of OnReader may have changed.
  // Unset: OnReader is asked every time.
  std::function<uint64_t()> ReaderEpoch;

  // ---- Storage

  // A regular event; a replaceable or addressable one, dropping what it
  // replaces. hearth::ErrDupEvent() for an event already held.
  std::function<base::Status(const Context&, const nostr::Event&)> StoreEvent;
  // StoreEvent without holding the caller's thread while the event is
  // committed: `done` gets what StoreEvent would have returned, from any
  // thread, and must be brief. When set, a connection's regular events
  // (deletion requests aside) are stored through it, the connection's next
  // message waiting until `done` has run (unless StoreMayOverlap).
  using StoreDone = std::function<void(base::Status)>;
  std::function<void(const Context&, const nostr::Event&, StoreDone)> StoreEventAsync;
  // True lets a connection's next messages start while this event (one
  // StoreEventAsync stores) is committed: storing it changes nothing that
  // the checks of later events read. Those of them that are such events
  // too are checked and stored meanwhile; any other message waits until
  // the answers before it have gone. Answers keep the order of the
  // messages. Unset: never.
  std::function<bool(const nostr::Event&)> StoreMayOverlap;
  std::function<base::Status(const Context&, const nostr::Event&)> ReplaceEvent;
  std::function<base::Status(const Context&, const nostr::ID&)> DeleteEvent;
  // Lazy sequence of stored events: calls the visitor per event until it
  // returns false or the events run out. An error says the store could
  // not be read at all (its database away): the request ends with CLOSED
  // (a reconciliation with NEG-ERR, a deletion with OK false) and the
  // error's text after "error: ".
  std::function<base::Status(const Context&, const nostr::Filter&, const EventVisitor&)>
      QueryStored;
  // The same events as QueryStored, as created_at and id only, for set
  // reconciliation (which needs nothing else, and may cover many events).
  // Unset: QueryStored is used.
  std::function<base::Status(const Context&, const nostr::Filter&, const IDVisitor&)>
      QueryStoredIDs;
  std::function<base::Result<uint32_t>(const Context&, const nostr::Filter&)> Count;
  // Counts and adds every match's author to a sketch made with `offset`.
  std::function<base::Result<CountAnswer>(const Context&, const nostr::Filter&, int offset)>
      CountHLL;

  // ---- Notifications

  // Every event the relay broadcasts, before its own listeners have it:
  // for an owner that carries events on to other nodes. Events that came
  // from there (Relay::DeliverLocally) are not given to it.
  std::function<void(const nostr::Event&)> OnBroadcast;
  // A text when live events cannot be promised now (a link that carries
  // them from elsewhere is down): each subscription is then closed with it
  // after its EOSE, rather than left open and silently missing events.
  // Unset, or no text: subscriptions stay live.
  std::function<std::optional<std::string>()> LiveRefusal;
  std::function<void(const Context&, const nostr::Event&)> OnEventSaved;
  std::function<void(const Context&, const nostr::Event&)> OnEphemeralEvent;
  // Once when a connection is established, once when it ends.
  std::function<void(const Context&)> OnConnect;
  std::function<void(const Context&)> OnDisconnect;

  // ---- Extensions

  // The last change of the information document before it is sent.
  std::function<nostr::RelayInformationDocument(const Context&, const httpd::Request&,
                                                nostr::RelayInformationDocument)>
      OverwriteRelayInformation;
};

}  // namespace hearth

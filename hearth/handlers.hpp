#pragma once
// The engine's message handling, internal to hearth: ingestion of events,
// answers to subscription and count requests, authentication.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "hearth/auth.hpp"
#include "hearth/context.hpp"
#include "hearth/frame.hpp"
#include "hearth/hooks.hpp"
#include "httpd/http.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"

namespace hearth {

class Relay;
class WebSocket;

struct IngestResult {
  bool skipBroadcast = false;
  std::optional<base::Error> error;
};

// Checks and stores one non-ephemeral event.
IngestResult handleNormal(Relay& relay, const Context& ctx, const nostr::Event& event);
// handleNormal in its two halves, for a store that answers later: the
// policy's verdict (a refusal, or nothing), and what the store's answer
// means (the follow-ups of a stored event included).
std::optional<IngestResult> checkNormal(Relay& relay, const Context& ctx,
                                        const nostr::Event& event);
// The other half for a store that answers at once: stores an event that
// checkNormal let through.
IngestResult storeChecked(Relay& relay, const Context& ctx, const nostr::Event& event);
IngestResult storedOutcome(Relay& relay, const Context& ctx, const nostr::Event& event,
                           const base::Status& stored);
// Checks and passes on one ephemeral event; never stores it.
std::optional<base::Error> handleEphemeral(Relay& relay, const Context& ctx,
                                           const nostr::Event& event);
// Carries out the deletions a kind 5 event asks for.
std::optional<base::Error> handleDeleteRequest(Relay& relay, const Context& ctx,
                                               const nostr::Event& deletion);

// Sends the stored events of one filter of a REQ and appends their ids to
// `sent`. Counts the filter as done in `eose` on every path.
std::optional<base::Error> handleRequest(Relay& relay, const Context& ctx,
                                         const std::string& subscriptionID, std::atomic<int>& eose,
                                         WebSocket& ws, const nostr::Filter& filter,
                                         std::vector<nostr::ID>& sent);
uint32_t handleCountRequest(Relay& relay, const Context& ctx, WebSocket& ws,
                            const nostr::Filter& filter);
CountAnswer handleCountRequestWithHLL(Relay& relay, const Context& ctx, WebSocket& ws, int offset,
                                      const nostr::Filter& filter);

// The EVENT frame for one subscription, final encoding included, around an
// event JSON that has already been through the final encoding pass: whole,
// or around a body from EventFrameBody that frames for other
// subscriptions share.
Frame EventFrame(std::string_view subscriptionID, std::string_view encodedEvent);
Frame EventFrame(std::string_view subscriptionID, std::shared_ptr<const std::string> body);
std::shared_ptr<const std::string> EventFrameBody(std::string_view encodedEvent);

// The whole dispatch of one received text frame.
void HandleMessage(const Context& ctx, WebSocket& ws, std::string_view text);

// The client's address: the one the server found (Request::clientAddr,
// which knows the trusted proxies), else the host part of the remote
// address.
std::string GetIPFromRequest(const httpd::Request& req);

// Upgrades the request and starts the connection's tasks.
void StartConnection(std::shared_ptr<Relay> relay, httpd::Request& req, httpd::Response& res);

}  // namespace hearth

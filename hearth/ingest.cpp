// Event ingestion: policy, storage, follow-ups and deletion requests.

#include <charconv>

#include <fmt/core.h>
#include <vector>

#include "hearth/errors.hpp"
#include "hearth/expiration.hpp"
#include "hearth/handlers.hpp"
#include "hearth/relay.hpp"
#include "nostr/expiration.hpp"
#include "nostr/keys.hpp"
#include "nostr/kinds.hpp"
#include "nostr/normalize.hpp"
#include "nostr/tags.hpp"

namespace hearth {
namespace {

base::Error rejection(const std::string& message) {
  if (message.empty()) return base::Error("blocked: no reason");
  return base::Error(nostr::NormalizeOKMessage(message, "blocked"));
}

// The events an "a" tag names: `filter` finds candidates, and of those only
// the ones whose "d" value (GetD) is `d` are at the address.
struct AddressTarget {
  nostr::Filter filter;
  std::string d;
};

// The target of one "a" tag value "kind:pubkey:d", or none when the value
// is malformed (such tags are skipped). An empty d adds no tag condition:
// that address also names versions without a "d" tag (and replaceable
// events, which have none), which no tag condition could find.
std::optional<AddressTarget> addressTarget(std::string_view value, nostr::Timestamp until) {
  size_t c1 = value.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  size_t c2 = value.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  std::string_view kindText = value.substr(0, c1);
  std::string_view pkText = value.substr(c1 + 1, c2 - c1 - 1);
  std::string_view d = value.substr(c2 + 1);

  int64_t kind = 0;
  auto [p, ec] = std::from_chars(kindText.data(), kindText.data() + kindText.size(), kind);
  if (ec != std::errc() || p != kindText.data() + kindText.size() || kindText.empty() ||
      !nostr::IsKindInRange(kind))
    return std::nullopt;
  auto pk = nostr::PubKeyFromHex(pkText);
  if (!pk) return std::nullopt;

  AddressTarget t{{}, std::string(d)};
  nostr::Filter& f = t.filter;
  f.kinds = std::vector<nostr::Kind>{static_cast<nostr::Kind>(kind)};
  f.authors = std::vector<nostr::PubKey>{*pk};
  if (!d.empty()) f.tags["d"] = {std::string(d)};
  f.until = until;
  return t;
}

}  // namespace

std::optional<IngestResult> checkNormal(Relay& relay, const Context& ctx,
                                        const nostr::Event& event) {
  const RelayHooks& hooks = relay.Hooks;
  if (hooks.OnEvent) {
    Verdict v = hooks.OnEvent(ctx, event);
    if (v.reject) return IngestResult{true, rejection(v.message)};
  }
  return std::nullopt;
}

IngestResult storedOutcome(Relay& relay, const Context& ctx, const nostr::Event& event,
                           const base::Status& stored) {
  if (!stored) {
    if (stored.error().Is(ErrDupEvent())) return {true, std::nullopt};
    return {false, base::Error(nostr::NormalizeOKMessage(stored.error().Text(), "error"))};
  }
  if (relay.Hooks.OnEventSaved) relay.Hooks.OnEventSaved(ctx, event);
  if (auto m = relay.expirationManager()) m->trackEvent(nostr::GetExpiration(event.tags), event.id);
  return {false, std::nullopt};
}

IngestResult handleNormal(Relay& relay, const Context& ctx, const nostr::Event& event) {
  if (auto refused = checkNormal(relay, ctx, event)) return std::move(*refused);
  return storeChecked(relay, ctx, event);
}

IngestResult storeChecked(Relay& relay, const Context& ctx, const nostr::Event& event) {
  const RelayHooks& hooks = relay.Hooks;
  const auto& store = nostr::IsRegular(event.kind) ? hooks.StoreEvent : hooks.ReplaceEvent;
  return storedOutcome(relay, ctx, event, store ? store(ctx, event) : base::Status{});
}

std::optional<base::Error> handleEphemeral(Relay& relay, const Context& ctx,
                                           const nostr::Event& event) {
  const RelayHooks& hooks = relay.Hooks;
  if (hooks.OnEvent) {
    Verdict v = hooks.OnEvent(ctx, event);
    if (v.reject) return rejection(v.message);
  }
  if (hooks.OnEphemeralEvent) hooks.OnEphemeralEvent(ctx, event);
  return std::nullopt;
}

std::optional<base::Error> handleDeleteRequest(Relay& relay, const Context& ctx,
                                               const nostr::Event& deletion) {
  const RelayHooks& hooks = relay.Hooks;
  if (!hooks.QueryStored || !hooks.DeleteEvent) return base::Error("blocked: nothing to delete");

  const Context internal = ctx.WithInternalCall();
  bool deleted = false;
  for (const nostr::Tag& tag : deletion.tags) {
    if (tag.size() < 2 || (tag[0] != "e" && tag[0] != "a")) continue;

    nostr::Filter target;
    std::optional<std::string> d;  // for "a": the address's "d" value
    if (tag[0] == "e") {
      auto id = nostr::IDFromHex(tag[1]);
      if (!id) return base::Wrap(fmt::format("invalid 'e' tag '{}': ", tag[1]), id.error());
      target.ids = std::vector<nostr::ID>{*id};
    } else {
      auto a = addressTarget(tag[1], deletion.createdAt);
      if (!a) continue;
      target = std::move(a->filter);
      d = std::move(a->d);
    }

    // Collect first, delete after the query has ended: a deletion must not
    // run against the statement it was found by.
    std::vector<nostr::ID> ids;
    bool foreign = false;
    auto read = hooks.QueryStored(internal, target, [&](const nostr::Event& found) {
      if (d && nostr::GetD(found.tags) != *d) return true;  // another address
      if (found.pubkey != deletion.pubkey) {
        foreign = true;
        return false;
      }
      ids.push_back(found.id);
      return true;
    });
    if (!read) return base::Error(nostr::NormalizeOKMessage(read.error().Text(), "error"));

    for (const nostr::ID& id : ids) {
      base::Status st = hooks.DeleteEvent(internal, id);
      if (!st) return st.error();
      if (auto m = relay.expirationManager()) m->removeEvent(id);
      deleted = true;
    }
    if (foreign) return base::Error("blocked: you are not the author of this event");
  }

  if (!deleted) return base::Error("blocked: nothing to delete");
  return std::nullopt;
}

}  // namespace hearth

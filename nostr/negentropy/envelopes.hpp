#pragma once
// The four messages of set reconciliation (NEG-OPEN, NEG-MSG, NEG-CLOSE,
// NEG-ERR). They are kept apart from nostr::ParseMessage: a relay that does
// not offer reconciliation must treat them as unknown labels, so the
// connection tries ParseNegMessage only after the general parser failed.
//
//   if (auto neg = nostr::negentropy::ParseNegMessage(frame)) {
//     if (auto* open = std::get_if<nostr::negentropy::OpenEnvelope>(&*neg)) { ... }
//   }

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "nostr/filter.hpp"

namespace nostr::negentropy {

struct OpenEnvelope {
  static constexpr std::string_view kLabel = "NEG-OPEN";
  std::string subscriptionID;
  Filter filter;
  std::string message;  // hex

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const OpenEnvelope&, const OpenEnvelope&) = default;
};

struct MessageEnvelope {
  static constexpr std::string_view kLabel = "NEG-MSG";
  std::string subscriptionID;
  std::string message;  // hex

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

struct CloseEnvelope {
  static constexpr std::string_view kLabel = "NEG-CLOSE";
  std::string subscriptionID;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const CloseEnvelope&, const CloseEnvelope&) = default;
};

struct ErrorEnvelope {
  static constexpr std::string_view kLabel = "NEG-ERR";
  std::string subscriptionID;
  std::string reason;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

using NegEnvelope = std::variant<OpenEnvelope, MessageEnvelope, CloseEnvelope, ErrorEnvelope>;

// Picks the message by the position of the first comma (10: NEG-MSG or
// NEG-ERR, 11: NEG-OPEN, 12: NEG-CLOSE; the label is the text from
// position 2 to just before the comma, the quotes and bracket around it
// unchecked), then decodes the whole text. nullopt for anything else and
// for a text that does not decode.
std::optional<NegEnvelope> ParseNegMessage(std::string_view text);

}  // namespace nostr::negentropy

#pragma once
// The messages of the relay protocol. Each message is a JSON array whose
// first element is a label; one record per label, a dispatcher that picks
// the record by the label, and the exact text each record writes.
//
// Every record has Label(), FromJSON(text) (reads the whole message),
// MarshalJSON() and String() (the same text). The records are plain values;
// Envelope holds any one of them without allocating.
//
//   auto env = nostr::ParseMessage(frame);
//   if (!env) { ... env.error().Is(nostr::UnknownLabel()) ... }
//   if (auto* ev = std::get_if<nostr::EventEnvelope>(&*env)) { CheckID(*ev); ... }

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/types.hpp"

namespace nostr {

// Shared errors; compare with err.Is(UnknownLabel()).
const base::Error& UnknownLabel();         // "unknown envelope label"
const base::Error& InvalidJsonEnvelope();  // "invalid json envelope"

// EVENT: a client's publication (no subscription id) or the relay's
// delivery to a subscription. The event's fields are the envelope's own.
struct EventEnvelope : Event {
  static constexpr std::string_view kLabel = "EVENT";
  std::optional<std::string> subscriptionID;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

// REQ: a subscription with at least one filter.
struct ReqEnvelope {
  static constexpr std::string_view kLabel = "REQ";
  std::string subscriptionID;
  std::vector<Filter> filters;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const ReqEnvelope&, const ReqEnvelope&) = default;
};

// COUNT: a request (a filter, whose fields are the envelope's own) or an
// answer (count set, optionally the 256 HyperLogLog registers).
struct CountEnvelope : Filter {
  static constexpr std::string_view kLabel = "COUNT";
  std::string subscriptionID;
  std::optional<uint32_t> count;     // present in an answer
  std::vector<uint8_t> hyperLogLog;  // empty: absent

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  // An answer writes its count; a request (no count) writes its filter.
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const CountEnvelope&, const CountEnvelope&) = default;
};

struct NoticeEnvelope {
  static constexpr std::string_view kLabel = "NOTICE";
  std::string message;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const NoticeEnvelope&, const NoticeEnvelope&) = default;
};

struct EOSEEnvelope {
  static constexpr std::string_view kLabel = "EOSE";
  std::string subscriptionID;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const EOSEEnvelope&, const EOSEEnvelope&) = default;
};

struct CloseEnvelope {
  static constexpr std::string_view kLabel = "CLOSE";
  std::string subscriptionID;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const CloseEnvelope&, const CloseEnvelope&) = default;
};

struct ClosedEnvelope {
  static constexpr std::string_view kLabel = "CLOSED";
  std::string subscriptionID;
  std::string reason;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const ClosedEnvelope&, const ClosedEnvelope&) = default;
};

struct OKEnvelope {
  static constexpr std::string_view kLabel = "OK";
  ID eventID;
  bool ok = false;
  std::string reason;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const OKEnvelope&, const OKEnvelope&) = default;
};

// AUTH: the relay's challenge, or a client's signed answer event.
struct AuthEnvelope {
  static constexpr std::string_view kLabel = "AUTH";
  std::optional<std::string> challenge;
  Event event;

  std::string_view Label() const { return kLabel; }
  base::Status FromJSON(std::string_view text);
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
  friend bool operator==(const AuthEnvelope&, const AuthEnvelope&) = default;
};

using Envelope =
    std::variant<EventEnvelope, ReqEnvelope, CountEnvelope, NoticeEnvelope, EOSEEnvelope,
                 CloseEnvelope, ClosedEnvelope, OKEnvelope, AuthEnvelope>;

// Finds the label (the text between the first two double quotes), picks the
// record and reads the whole text into it. Fails with InvalidJsonEnvelope
// when there is no label, UnknownLabel for any other label (the
// reconciliation labels included), or the record's own reader error. On
// error nothing is returned to use.
base::Result<Envelope> ParseMessage(std::string_view text);

std::string_view Label(const Envelope& envelope);

// Writers shared by every envelope: the opening `["LABEL",` with room for
// `extra` more bytes, and a whole envelope made only of plain strings
// (NOTICE, EOSE, CLOSE, CLOSED and the reconciliation messages).
std::string EnvelopeHead(std::string_view label, size_t extra);
std::string StringsEnvelope(std::string_view label,
                            std::initializer_list<std::string_view> strings);
std::string MarshalJSON(const Envelope& envelope);
std::string String(const Envelope& envelope);

// The same for a record itself. These exist so that MarshalJSON(eventEnvelope)
// writes the envelope, not the event (or the filter) it derives from.
template <class T>
concept EnvelopeRecord = requires(const T& r) {
  { r.MarshalJSON() } -> std::same_as<std::string>;
  { T::kLabel } -> std::convertible_to<std::string_view>;
};
template <EnvelopeRecord T>
std::string MarshalJSON(const T& record) {
  return record.MarshalJSON();
}
template <EnvelopeRecord T>
std::string String(const T& record) {
  return record.MarshalJSON();
}

}  // namespace nostr

#include "nostr/negentropy/envelopes.hpp"

#include "nostr/envelope_reader.hpp"
#include "nostr/envelopes.hpp"
#include "nostr/json.hpp"

namespace nostr::negentropy {
namespace {

using envelope::ArrayElements;
using envelope::IsArray;
using envelope::StringValue;

const base::Error& errOpen() { return base::FixedError<"failed to decode NEG-OPEN envelope">(); }
const base::Error& errMsg() { return base::FixedError<"failed to decode NEG-MSG envelope">(); }
const base::Error& errClose() { return base::FixedError<"failed to decode NEG-CLOSE envelope">(); }
const base::Error& errErr() { return base::FixedError<"failed to decode NEG-ERROR envelope">(); }

}  // namespace

base::Status OpenEnvelope::FromJSON(std::string_view text) {
  *this = {};
  std::string_view e1, e2, e3;
  ArrayElements elems(text);
  if (!IsArray(text) || !elems.Skip(1) || !elems.Next(e1) || !elems.Next(e2) || !elems.Next(e3) ||
      !elems.AtEnd())
    return base::Fail(errOpen());
  subscriptionID = StringValue(e1);
  // Some clients send the one filter inside an array, as REQ carries its
  // filters; one filter so wrapped is read as that filter.
  if (e2.starts_with('[')) {
    ArrayElements inner(e2);
    if (!IsArray(e2) || !inner.Next(e2) || !inner.AtEnd()) return base::Fail(errOpen());
  }
  if (auto st = UnmarshalJSON(filter, e2); !st) return st;
  message = StringValue(e3);
  return {};
}

base::Status MessageEnvelope::FromJSON(std::string_view text) {
  *this = {};
  std::string_view e1, e2;
  ArrayElements elems(text);
  if (!IsArray(text) || !elems.Skip(1) || !elems.Next(e1) || !elems.Next(e2))
    return base::Fail(errMsg());
  subscriptionID = StringValue(e1);
  message = StringValue(e2);
  return {};
}

base::Status CloseEnvelope::FromJSON(std::string_view text) {
  *this = {};
  std::string_view e1;
  ArrayElements elems(text);
  if (!IsArray(text) || !elems.Skip(1) || !elems.Next(e1)) return base::Fail(errClose());
  subscriptionID = StringValue(e1);
  return {};
}

base::Status ErrorEnvelope::FromJSON(std::string_view text) {
  *this = {};
  std::string_view e1, e2;
  ArrayElements elems(text);
  if (!IsArray(text) || !elems.Skip(1) || !elems.Next(e1) || !elems.Next(e2))
    return base::Fail(errErr());
  subscriptionID = StringValue(e1);
  reason = StringValue(e2);
  return {};
}

std::string OpenEnvelope::MarshalJSON() const {
  std::string f = nostr::MarshalJSON(filter);
  std::string out = EnvelopeHead(kLabel, subscriptionID.size() + f.size() + message.size() + 8);
  AppendPlainJSONString(out, subscriptionID);
  out.push_back(',');
  out.append(f);
  out.push_back(',');
  AppendPlainJSONString(out, message);
  out.push_back(']');
  return out;
}

std::string MessageEnvelope::MarshalJSON() const {
  return StringsEnvelope(kLabel, {subscriptionID, message});
}

std::string CloseEnvelope::MarshalJSON() const { return StringsEnvelope(kLabel, {subscriptionID}); }

std::string ErrorEnvelope::MarshalJSON() const {
  return StringsEnvelope(kLabel, {subscriptionID, reason});
}

namespace {

template <class Record>
std::optional<NegEnvelope> readAs(std::string_view text) {
  Record r;
  if (!r.FromJSON(text)) return std::nullopt;
  return NegEnvelope{std::move(r)};
}

}  // namespace

std::optional<NegEnvelope> ParseNegMessage(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || comma < 3) return std::nullopt;
  const std::string_view label = text.substr(2, comma - 3);
  switch (comma) {
    case 10:
      if (label == MessageEnvelope::kLabel) return readAs<MessageEnvelope>(text);
      if (label == ErrorEnvelope::kLabel) return readAs<ErrorEnvelope>(text);
      break;
    case 11:
      if (label == OpenEnvelope::kLabel) return readAs<OpenEnvelope>(text);
      break;
    case 12:
      if (label == CloseEnvelope::kLabel) return readAs<CloseEnvelope>(text);
      break;
  }
  return std::nullopt;
}

}  // namespace nostr::negentropy

#include "nostr/negentropy/envelopes.hpp"

#include <vector>

#include "nostr/envelopes.hpp"
#include "nostr/json.hpp"
#include "nostr/json_reader.hpp"

namespace nostr::negentropy {
namespace {

#define FIXED_ERROR(name, text)           \
  const base::Error& name() {             \
    static const base::Error err{(text)}; \
    return err;                           \
  }
FIXED_ERROR(errOpen, "failed to decode NEG-OPEN envelope")
FIXED_ERROR(errMsg, "failed to decode NEG-MSG envelope")
FIXED_ERROR(errClose, "failed to decode NEG-CLOSE envelope")
FIXED_ERROR(errErr, "failed to decode NEG-ERROR envelope")
#undef FIXED_ERROR

// The elements of a JSON array: each one's decoded string value ("" for a
// non-string), and the raw text of the one at `rawIndex`. False when the
// text does not read as a JSON array; what follows its closing bracket is
// not looked at, as with the other envelopes.
struct Elements {
  std::vector<std::string> strings;
  std::string raw;
};

bool readArray(std::string_view text, size_t rawIndex, Elements& out) {
  namespace od = jsonread::od;
  jsonread::Document d(text);
  od::array arr;
  if (d.Start() || d.Doc().get_array().get(arr)) return false;
  size_t i = 0;
  for (auto element : arr) {
    od::value v;
    if (element.get(v)) return false;
    od::json_type type;
    if (v.type().get(type)) return false;
    std::string_view raw;
    simdjson::error_code ec = simdjson::SUCCESS;
    if (type == od::json_type::object) {
      od::object o;
      ec = v.get_object().get(o);
      if (!ec) ec = o.raw_json().get(raw);
    } else if (type == od::json_type::array) {
      od::array a;
      ec = v.get_array().get(a);
      if (!ec) ec = a.raw_json().get(raw);
    } else {
      raw = v.raw_json_token();
    }
    if (ec) return false;
    if (i == rawIndex) out.raw.assign(raw);
    std::string_view view;
    std::string scratch;
    if (!raw.empty() && raw.front() == '"' && jsonread::DecodeStringToken(raw, view, scratch))
      out.strings.emplace_back(view);
    else
      out.strings.emplace_back();
    ++i;
  }
  return true;
}

constexpr size_t kNoRaw = static_cast<size_t>(-1);

// "[\"LABEL\"," with room for `extra` more bytes.

}  // namespace

base::Status OpenEnvelope::FromJSON(std::string_view text) {
  *this = {};
  Elements e;
  if (!readArray(text, 2, e) || e.strings.size() != 4) return base::Fail(errOpen());
  subscriptionID = std::move(e.strings[1]);
  // Some clients send the one filter inside an array, as REQ carries its
  // filters; one filter so wrapped is read as that filter.
  if (!e.raw.empty() && e.raw.front() == '[') {
    Elements inner;
    if (!readArray(e.raw, 0, inner) || inner.strings.size() != 1) return base::Fail(errOpen());
    e.raw = std::move(inner.raw);
  }
  if (auto st = UnmarshalJSON(filter, e.raw); !st) return st;
  message = std::move(e.strings[3]);
  return {};
}

base::Status MessageEnvelope::FromJSON(std::string_view text) {
  *this = {};
  Elements e;
  if (!readArray(text, kNoRaw, e) || e.strings.size() < 3) return base::Fail(errMsg());
  subscriptionID = std::move(e.strings[1]);
  message = std::move(e.strings[2]);
  return {};
}

base::Status CloseEnvelope::FromJSON(std::string_view text) {
  *this = {};
  Elements e;
  if (!readArray(text, kNoRaw, e) || e.strings.size() < 2) return base::Fail(errClose());
  subscriptionID = std::move(e.strings[1]);
  return {};
}

base::Status ErrorEnvelope::FromJSON(std::string_view text) {
  *this = {};
  Elements e;
  if (!readArray(text, kNoRaw, e) || e.strings.size() < 3) return base::Fail(errErr());
  subscriptionID = std::move(e.strings[1]);
  reason = std::move(e.strings[2]);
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

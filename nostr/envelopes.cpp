#include "nostr/envelopes.hpp"
#include "base/strings.hpp"

#include <charconv>
#include <cstring>

#include "nostr/envelope_reader.hpp"
#include "nostr/hex.hpp"
#include "nostr/json.hpp"
#include "nostr/json_reader.hpp"

namespace nostr {
namespace {

using envelope::ArrayElements;
using envelope::StringValue;

// Reader errors with fixed texts.
const base::Error& errEvent() { return base::FixedError<"failed to decode EVENT envelope">(); }
const base::Error& errReq() {
  return base::FixedError<"failed to decode REQ envelope: missing filters">();
}
const base::Error& errCount() {
  return base::FixedError<"failed to decode COUNT envelope: missing filters">();
}
const base::Error& errNotice() { return base::FixedError<"failed to decode NOTICE envelope">(); }
const base::Error& errEOSE() { return base::FixedError<"failed to decode EOSE envelope">(); }
const base::Error& errClose() { return base::FixedError<"failed to decode CLOSE envelope">(); }
const base::Error& errClosed() { return base::FixedError<"failed to decode CLOSED envelope">(); }
const base::Error& errOK() {
  return base::FixedError<"failed to decode OK envelope: missing fields">();
}
const base::Error& errOKIDTooLong() {
  return base::FixedError<"failed to decode OK envelope: event id longer than 64 hex characters">();
}
const base::Error& errAuth() {
  return base::FixedError<"failed to decode Auth envelope: missing fields">();
}

constexpr std::string_view kOnFilter = "on filter: ";
constexpr std::string_view kInvalidHLL = "invalid \"hll\" value in COUNT message: ";
constexpr size_t kHLLHexChars = 512;  // 256 registers

base::Error onFilter(const base::Error& err) { return base::Wrap(kOnFilter, err); }

base::Status readFilter(Filter& filter, std::string_view element) {
  auto st = UnmarshalJSON(filter, element);
  if (!st) return base::Fail(onFilter(st.error()));
  return {};
}

// The answer form of a COUNT element: {"count": n, "hll": "..."} with keys in
// any letter case. False when the element does not read as that object.
bool readCountAnswer(std::string_view element, std::optional<uint32_t>& count, std::string& hll) {
  namespace od = jsonread::od;
  // The document must stay alive through the loop, since the object, fields and values are read
  // from it lazily.
  jsonread::Document d(element);
  od::object obj;
  // These calls return an error code, so a true condition means failure.
  if (d.Start() || d.Doc().get_object().get(obj)) return false;
  for (auto fieldResult : obj) {
    od::field field;
    std::string_view key;
    if (std::move(fieldResult).get(field) || field.unescaped_key().get(key)) return false;
    od::value value = field.value();
    od::json_type type;
    if (value.type().get(type)) return false;
    // A null counts as an absent key: {"count":null} leaves `count` unset, and the caller then
    // reads the element as a filter.
    if (type == od::json_type::null) continue;
    if (base::EqualFoldASCII(key, "count")) {
      uint64_t n;
      // 4294967295 is the largest count accepted; a negative, fractional or larger number makes
      // the whole element fail as an answer.
      if (value.get_uint64().get(n) || n > UINT32_MAX) return false;
      count = static_cast<uint32_t>(n);
    } else if (base::EqualFoldASCII(key, "hll")) {
      if (jsonread::GetString(value, hll)) return false;
    }
  }
  return true;
}

void appendPlain(std::string& out, std::string_view s) { AppendPlainJSONString(out, s); }

// "[\"LABEL\"," with room for `extra` more bytes.
std::string begin(std::string_view label, size_t extra) { return EnvelopeHead(label, extra); }

}  // namespace

const base::Error& UnknownLabel() { return base::FixedError<"unknown envelope label">(); }

const base::Error& InvalidJsonEnvelope() { return base::FixedError<"invalid json envelope">(); }

// ---- readers ----

base::Status EventEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, e2;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errEvent());
  if (!elems.Next(e2)) return UnmarshalJSON(*this, e1);
  if (!elems.AtEnd()) return base::Fail(errEvent());
  subscriptionID = StringValue(e1);
  return UnmarshalJSON(*this, e2);
}

base::Status ReqEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, element;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errReq());
  subscriptionID = StringValue(e1);
  while (elems.Next(element)) {
    if (auto st = readFilter(filters.emplace_back(), element); !st) return st;
  }
  if (filters.empty()) return base::Fail(errReq());
  return {};
}

base::Status CountEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, e2;
  if (!elems.Skip(1) || !elems.Next(e1) || !elems.Next(e2)) return base::Fail(errCount());
  subscriptionID = StringValue(e1);

  std::optional<uint32_t> answer;
  std::string hll;
  if (readCountAnswer(e2, answer, hll) && answer) {
    count = answer;
    if (hll.size() == kHLLHexChars) {
      auto registers = HexDecodeString(hll);
      if (!registers) return base::Fail(base::Wrap(kInvalidHLL, registers.error()));
      hyperLogLog = std::move(*registers);
    }
    return {};
  }
  return readFilter(*this, e2);
}

base::Status NoticeEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errNotice());
  message = StringValue(e1);
  return {};
}

base::Status EOSEEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errEOSE());
  subscriptionID = StringValue(e1);
  return {};
}

base::Status CloseEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1;
  if (!elems.Skip(1) || !elems.Next(e1) || !elems.AtEnd()) return base::Fail(errClose());
  subscriptionID = StringValue(e1);
  return {};
}

base::Status ClosedEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, e2;
  if (!elems.Skip(1) || !elems.Next(e1) || !elems.Next(e2) || !elems.AtEnd())
    return base::Fail(errClosed());
  subscriptionID = StringValue(e1);
  reason = StringValue(e2);
  return {};
}

base::Status OKEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, e2, e3;
  if (!elems.Skip(1) || !elems.Next(e1) || !elems.Next(e2) || !elems.Next(e3))
    return base::Fail(errOK());
  std::string hex = StringValue(e1);
  if (hex.size() > 2 * eventID.size()) return base::Fail(errOKIDTooLong());
  auto decoded = HexDecodeString(hex);
  if (!decoded) return base::Fail(decoded.error());
  std::copy(decoded->begin(), decoded->end(), eventID.bytes.begin());  // a short id fills the front
  ok = e2 == "true";
  reason = StringValue(e3);
  return {};
}

base::Status AuthEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errAuth());
  if (!e1.empty() && e1.front() == '{') return UnmarshalJSON(event, e1);
  challenge = StringValue(e1);
  return {};
}

// ---- writers ----

std::string EventEnvelope::MarshalJSON() const {
  std::string out =
      begin(kLabel, 400 + content.size() + (subscriptionID ? subscriptionID->size() + 3 : 0));
  // Whether the id is set, not whether it is empty, decides between the two forms; an empty id is
  // written as "".
  if (subscriptionID) {
    appendPlain(out, *subscriptionID);
    out.push_back(',');
  }
  AppendMarshalJSON(out, *this);
  out.push_back(']');
  return out;
}

std::string ReqEnvelope::MarshalJSON() const {
  std::string out = begin(kLabel, subscriptionID.size() + 3 + 64 * filters.size());
  appendPlain(out, subscriptionID);
  for (const Filter& f : filters) {
    out.push_back(',');
    // The nostr:: prefix is needed because, inside a member function, plain MarshalJSON finds the
    // member, which takes no argument.
    out.append(nostr::MarshalJSON(f));
  }
  out.push_back(']');
  return out;
}

std::string CountEnvelope::MarshalJSON() const {
  std::string out = begin(kLabel, subscriptionID.size() + 24 + 2 * hyperLogLog.size());
  appendPlain(out, subscriptionID);
  out.push_back(',');
  // `count` alone picks the form, so once it is set the filter part of the record is not written.
  if (!count) {  // a request carries its filter
    out.append(nostr::MarshalJSON(static_cast<const Filter&>(*this)));
    out.push_back(']');
    return out;
  }
  out.append("{\"count\":");
  AppendInt(out, *count);
  // Each register byte becomes two hex digits. FromJSON keeps the value only when there are 256
  // registers; any other number is written here but dropped on reading.
  if (!hyperLogLog.empty()) {
    out.append(",\"hll\":\"");
    HexEncodeAppend(out, hyperLogLog);
    out.push_back('"');
  }
  out.append("}]");
  return out;
}

std::string NoticeEnvelope::MarshalJSON() const { return StringsEnvelope(kLabel, {message}); }

std::string EOSEEnvelope::MarshalJSON() const { return StringsEnvelope(kLabel, {subscriptionID}); }

std::string CloseEnvelope::MarshalJSON() const { return StringsEnvelope(kLabel, {subscriptionID}); }

std::string ClosedEnvelope::MarshalJSON() const {
  return StringsEnvelope(kLabel, {subscriptionID, reason});
}

std::string OKEnvelope::MarshalJSON() const {
  // 64 hex digits, at most 9 bytes for the opening quote and `",false,`, and 3 for the reason's
  // quotes and the closing bracket. Escapes in the reason can exceed this, and the string then
  // grows.
  std::string out = begin(kLabel, 64 + 10 + reason.size() + 3);
  out.push_back('"');
  HexEncodeAppend(out, eventID.bytes);
  // Both literals begin with the quote that closes the id opened above.
  out.append(ok ? "\",true," : "\",false,");
  appendPlain(out, reason);
  out.push_back(']');
  return out;
}

std::string AuthEnvelope::MarshalJSON() const {
  std::string out = begin(kLabel, challenge ? challenge->size() + 3 : 400 + event.content.size());
  // A set challenge wins, even an empty one; the event is written only when there is none.
  if (challenge) {
    appendPlain(out, *challenge);
  } else {
    AppendMarshalJSON(out, event);
  }
  out.push_back(']');
  return out;
}

// ---- dispatch ----

namespace {

template <class Record>
base::Result<Envelope> readAs(std::string_view text) {
  // The record is built inside the result and parsed there, so success needs no move of a filled
  // record. On failure the partly read record is discarded and only the error is returned.
  base::Result<Envelope> out{std::in_place, std::in_place_type<Record>};
  if (auto st = std::get<Record>(*out).FromJSON(text); !st) return base::Fail(st.error());
  return out;
}

}  // namespace

base::Result<Envelope> ParseMessage(std::string_view text) {
  // Finds the label without parsing: in `["EOSE","x"]` the quotes are at 1 and 6, so the label is
  // the 4 characters from index 2. Escapes are not decoded, and what precedes the first quote is
  // not checked.
  const char* first = static_cast<const char*>(std::memchr(text.data(), '"', text.size()));
  if (first == nullptr) return base::Fail(InvalidJsonEnvelope());
  size_t from = static_cast<size_t>(first - text.data()) + 1;
  const char* second =
      static_cast<const char*>(std::memchr(text.data() + from, '"', text.size() - from));
  if (second == nullptr) return base::Fail(InvalidJsonEnvelope());
  std::string_view label(first + 1, static_cast<size_t>(second - first - 1));

  // Switching on the length leaves at most three comparisons. A new label must go under the case
  // for its own length, or it will be reported as unknown.
  switch (label.size()) {
    case 2:
      if (label == OKEnvelope::kLabel) return readAs<OKEnvelope>(text);
      break;
    case 3:
      if (label == ReqEnvelope::kLabel) return readAs<ReqEnvelope>(text);
      break;
    case 4:
      if (label == EOSEEnvelope::kLabel) return readAs<EOSEEnvelope>(text);
      if (label == AuthEnvelope::kLabel) return readAs<AuthEnvelope>(text);
      break;
    case 5:
      if (label == EventEnvelope::kLabel) return readAs<EventEnvelope>(text);
      if (label == CountEnvelope::kLabel) return readAs<CountEnvelope>(text);
      if (label == CloseEnvelope::kLabel) return readAs<CloseEnvelope>(text);
      break;
    case 6:
      if (label == NoticeEnvelope::kLabel) return readAs<NoticeEnvelope>(text);
      if (label == ClosedEnvelope::kLabel) return readAs<ClosedEnvelope>(text);
      break;
  }
  return base::Fail(UnknownLabel());
}

std::string_view Label(const Envelope& envelope) {
  // The visitor is compiled for every alternative of Envelope, so a new record type must provide
  // Label(), and MarshalJSON() for the function below.
  return std::visit([](const auto& r) { return r.Label(); }, envelope);
}

std::string MarshalJSON(const Envelope& envelope) {
  return std::visit([](const auto& r) { return r.MarshalJSON(); }, envelope);
}

std::string String(const Envelope& envelope) { return MarshalJSON(envelope); }

std::string EnvelopeHead(std::string_view label, size_t extra) {
  std::string out;
  // Four bytes surround the label; the fifth leaves room for the closing bracket. The label is
  // appended without escaping, so it must not contain quotes, backslashes or control characters.
  out.reserve(label.size() + 5 + extra);
  out.append("[\"");
  out.append(label);
  out.append("\",");
  return out;
}

std::string StringsEnvelope(std::string_view label,
                            std::initializer_list<std::string_view> strings) {
  // 1 for the closing bracket, then 3 per string for its quotes and comma; escapes may need more.
  size_t extra = 1;
  for (std::string_view x : strings) extra += x.size() + 3;
  std::string out = EnvelopeHead(label, extra);
  bool first = true;
  for (std::string_view x : strings) {
    // EnvelopeHead already ends with a comma, so only the later strings need one before them:
    // "CLOSED" with a and b gives ["CLOSED","a","b"].
    if (!first) out.push_back(',');
    first = false;
    AppendPlainJSONString(out, x);
  }
  out.push_back(']');
  return out;
}

}  // namespace nostr

/*
 * Converts relay messages between JSON arrays and typed records. ParseMessage takes the label from
 * between the first two quotes and hands the whole text to that record's FromJSON, which resets
 * the record and walks the array with ArrayElements. The splitter only cuts out raw element text;
 * strings, events and filters are decoded from those pieces afterwards. FromJSON skips the label
 * element without checking it, so a direct caller must already have chosen the right record.
 * Writers go the other way: a head with the label, the elements, then the closing bracket.
 */
#include "nostr/envelopes.hpp"
#include "base/strings.hpp"

#include <charconv>
#include <cstring>

#include "nostr/hex.hpp"
#include "nostr/json.hpp"
#include "nostr/json_reader.hpp"

namespace nostr {
namespace {

// Reader errors with fixed texts, made once.
#define FIXED_ERROR(name, text)           \
  const base::Error& name() {             \
    static const base::Error err{(text)}; \
    return err;                           \
  }
FIXED_ERROR(errEvent, "failed to decode EVENT envelope")
FIXED_ERROR(errReq, "failed to decode REQ envelope: missing filters")
FIXED_ERROR(errCount, "failed to decode COUNT envelope: missing filters")
FIXED_ERROR(errNotice, "failed to decode NOTICE envelope")
FIXED_ERROR(errEOSE, "failed to decode EOSE envelope")
FIXED_ERROR(errClose, "failed to decode CLOSE envelope")
FIXED_ERROR(errClosed, "failed to decode CLOSED envelope")
FIXED_ERROR(errOK, "failed to decode OK envelope: missing fields")
FIXED_ERROR(errOKIDTooLong, "failed to decode OK envelope: event id longer than 64 hex characters")
FIXED_ERROR(errAuth, "failed to decode Auth envelope: missing fields")
#undef FIXED_ERROR

constexpr std::string_view kOnFilter = "on filter: ";
constexpr std::string_view kInvalidHLL = "invalid \"hll\" value in COUNT message: ";
constexpr size_t kHLLHexChars = 512;  // 256 registers

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the same characters, so it lives only as long as the text passed in.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a top-level JSON array into the raw text of its elements without
// parsing them: it only follows strings and bracket depth. A text that is
// not an array is one element; null or an empty text has none; whatever
// follows the closing bracket is ignored; an unclosed array ends with the
// text.
class ArrayElements {
 public:
  // Leaves the splitter in one of three states: finished (pos_ at the end), one whole-text element
  // pending (single_), or just past the opening bracket.
  explicit ArrayElements(std::string_view text) : text_(trim(text)) {
    if (text_.empty() || text_ == "null") {
      pos_ = text_.size();
    } else if (text_.front() != '[') {
      single_ = true;
    } else {
      pos_ = 1;
    }
  }

  // The next element, trimmed; false when there is none.
  bool Next(std::string_view& out) {
    if (single_) {
      single_ = false;
      // Handed out once: with single_ cleared and pos_ at the end, the next call returns false.
      out = text_;
      pos_ = text_.size();
      return true;
    }
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    // A bracket right after a comma also ends the array, so "[1,]" has one element, while "[,1]"
    // starts with an empty one. Moving pos_ to the end makes every later call return false too.
    if (pos_ >= text_.size() || text_[pos_] == ']') {
      pos_ = text_.size();
      return false;
    }
    size_t start = pos_;
    size_t i = pos_;
    // Depth counts brackets opened inside this element. In `{"a":[1,2]},3` the comma between 1 and
    // 2 is met at depth 2 and passed over; the one before 3 is met at depth 0 and ends the
    // element.
    int depth = 0;
    for (; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '"') {
        // Jumps to the closing quote so that commas and brackets inside a string are not counted.
        // For an unclosed string this is the last index, and the loop then ends with the text.
        i = stringEnd(i);
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;  // the array's own closing bracket
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    out = trim(text_.substr(start, i - start));
    if (i < text_.size() && text_[i] == ',') {
      pos_ = i + 1;
    } else {
      pos_ = text_.size();  // closing bracket or end of text
    }
    return true;
  }

  // Skips `n` elements; false when the array ends first.
  bool Skip(size_t n) {
    std::string_view ignored;
    for (size_t k = 0; k < n; ++k)
      if (!Next(ignored)) return false;
    return true;
  }

  // True when no element follows.
  bool AtEnd() {
    // Takes an element from the array when there is one, so call this only after the wanted
    // elements have been read.
    std::string_view ignored;
    return !Next(ignored);
  }

 private:
  // Index of the quote that closes the string opening at `open`, or the
  // last index when it is not closed.
  size_t stringEnd(size_t open) const {
    size_t i = open + 1;
    while (i < text_.size()) {
      // memchr hops from quote to quote. A quote is escaped when an odd number of backslashes
      // stands before it: in `"a\"b"` the quote at index 3 has one and is passed over, and the one
      // at 5 has none and closes the string. After `\\` the count is even, so that quote closes
      // it.
      const void* q = std::memchr(text_.data() + i, '"', text_.size() - i);
      if (q == nullptr) break;
      size_t at = static_cast<const char*>(q) - text_.data();
      size_t backslashes = 0;
      while (at - backslashes > open + 1 && text_[at - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return at;
      i = at + 1;
    }
    return text_.size() - 1;
  }

  // Not owned: the text must outlive the splitter and every element it has handed out.
  std::string_view text_;
  // Where the next element is looked for; text_.size() means finished.
  size_t pos_ = 0;
  bool single_ = false;
};

// The decoded text of a JSON string element; "" for anything else.
std::string stringValue(std::string_view element) {
  std::string_view view;
  std::string scratch;
  if (!jsonread::DecodeStringToken(element, view, scratch)) return {};
  // The decoded view may lie in `scratch` or elsewhere. Returning the local string itself lets it
  // be moved out; any other view has to be copied before it is returned.
  if (view.data() == scratch.data()) return scratch;
  return std::string(view);
}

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

const base::Error& UnknownLabel() {
  static const base::Error err{"unknown envelope label"};
  return err;
}

const base::Error& InvalidJsonEnvelope() {
  static const base::Error err{"invalid json envelope"};
  return err;
}

// ---- readers ----

base::Status EventEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, e2;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errEvent());
  // Without a third element this is the short form ["EVENT", event]; with one, the second element
  // is the subscription id and the third the event.
  if (!elems.Next(e2)) return UnmarshalJSON(*this, e1);
  if (!elems.AtEnd()) return base::Fail(errEvent());
  // A second element that is not a string still sets the id, to an empty string, so the record
  // counts as having one.
  subscriptionID = stringValue(e1);
  return UnmarshalJSON(*this, e2);
}

base::Status ReqEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, element;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errReq());
  subscriptionID = stringValue(e1);
  while (elems.Next(element)) {
    // The filter is added first and filled in place, so after an error the last entry of `filters`
    // may be only partly read.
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
  subscriptionID = stringValue(e1);

  std::optional<uint32_t> answer;
  std::string hll;
  // The answer form is tried first. `answer` must be tested as well, because a filter such as
  // {"kinds":[1]} also reads as an object, only without a count. Whatever fails here is read as a
  // filter below, and that reader's error is the one reported.
  if (readCountAnswer(e2, answer, hll) && answer) {
    count = answer;
    // Only a string of exactly 512 hex characters, giving 256 bytes, is kept. Any other length is
    // dropped and the count still stands, but a bad digit in a string of the right length fails
    // the message.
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
  // A message that is not a JSON string becomes empty rather than an error, and elements after it
  // are ignored.
  message = stringValue(e1);
  return {};
}

base::Status EOSEEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errEOSE());
  subscriptionID = stringValue(e1);
  return {};
}

base::Status CloseEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1;
  // Exactly two elements are accepted. AtEnd has to come last, as it would otherwise swallow the
  // id.
  if (!elems.Skip(1) || !elems.Next(e1) || !elems.AtEnd()) return base::Fail(errClose());
  subscriptionID = stringValue(e1);
  return {};
}

base::Status ClosedEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, e2;
  // Exactly three elements: label, id and reason. The id and reason are decoded only once the
  // count is known to be right.
  if (!elems.Skip(1) || !elems.Next(e1) || !elems.Next(e2) || !elems.AtEnd())
    return base::Fail(errClosed());
  subscriptionID = stringValue(e1);
  reason = stringValue(e2);
  return {};
}

base::Status OKEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1, e2, e3;
  if (!elems.Skip(1) || !elems.Next(e1) || !elems.Next(e2) || !elems.Next(e3))
    return base::Fail(errOK());
  std::string hex = stringValue(e1);
  // This bound protects the copy below, which writes as many bytes as were decoded: 64 hex
  // characters fill the 32 bytes of the id exactly.
  if (hex.size() > 2 * eventID.size()) return base::Fail(errOKIDTooLong());
  auto decoded = HexDecodeString(hex);
  if (!decoded) return base::Fail(decoded.error());
  std::copy(decoded->begin(), decoded->end(), eventID.bytes.begin());  // a short id fills the front
  // Compares the raw element, so only the bare literal true counts. The string "true" still has
  // its quotes here and gives false, as does anything else, without an error.
  ok = e2 == "true";
  reason = stringValue(e3);
  return {};
}

base::Status AuthEnvelope::FromJSON(std::string_view text) {
  *this = {};
  ArrayElements elems(text);
  std::string_view e1;
  if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errAuth());
  // The element is already trimmed, so its first character tells an event object from a challenge.
  // The empty test matters because `["AUTH",,]` yields an empty element. In the event form
  // `challenge` stays unset, which is what MarshalJSON goes by.
  if (!e1.empty() && e1.front() == '{') return UnmarshalJSON(event, e1);
  challenge = stringValue(e1);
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

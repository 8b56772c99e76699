// The JSON object form of an event: writer and reader.

#include <charconv>

#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/json.hpp"
#include "nostr/json_reader.hpp"
#include "nostr/kinds.hpp"
#include "nostr/timestamp.hpp"

namespace nostr {
namespace {

bool allZero(const Signature& sig) {
  for (uint8_t b : sig)
    if (b != 0) return false;
  return true;
}

using simdjson::error_code;
namespace od = jsonread::od;

error_code readTags(od::value v, Tags& tags, const char*& expected) {
  od::array outer;
  expected = "array";
  if (auto ec = v.get_array().get(outer)) return ec;
  // The old tags go only once the value has proved to be an array, so a wrong type leaves them
  // alone and a second "tags" key replaces the first list instead of adding to it. A failure
  // further in leaves the list partly filled.
  tags.clear();
  for (auto tagResult : outer) {
    od::value tagValue;
    od::array inner;
    // `expected` is set again before each step that can fail, because the caller puts it in the
    // error text. For [["e"],"p"] the first tag has left it at "string"; the second entry then
    // fails as a non-array and must be reported as "array".
    expected = "array";
    if (auto ec = std::move(tagResult).get(tagValue)) return ec;
    if (auto ec = tagValue.get_array().get(inner)) return ec;
    // The tag is added before its elements are read, so an inner [] is kept as an empty tag. The
    // reference stays valid because `tags` does not grow again until the next round.
    Tag& tag = tags.emplace_back();
    for (auto elemResult : inner) {
      od::value elem;
      expected = "string";
      if (auto ec = std::move(elemResult).get(elem)) return ec;
      if (auto ec = jsonread::GetString(elem, tag.emplace_back())) return ec;
    }
  }
  return simdjson::SUCCESS;
}

// Reads one field's value into the event. `expected` names the type that
// was wanted when the value turns out wrong; `reason` is set instead when
// the value has the right type but lies out of range.
error_code readField(std::string_view key, od::value v, Event& event, const char*& expected,
                     std::string& reason) {
  switch (key.size()) {
    case 2:
      if (key == "id") return expected = "string", jsonread::GetHexInto(v, event.id.bytes);
      break;
    case 3:
      if (key == "sig") return expected = "string", jsonread::GetHexInto(v, event.sig);
      break;
    case 4:
      if (key == "kind") {
        int64_t kind = -1;
        expected = "integer";
        if (auto ec = jsonread::GetInt64(v, kind); ec && ec != simdjson::NUMBER_OUT_OF_RANGE)
          return ec;
        if (!IsKindInRange(kind)) return reason = kKindRangeReason, simdjson::NUMBER_OUT_OF_RANGE;
        event.kind = static_cast<Kind>(kind);
        return simdjson::SUCCESS;
      }
      if (key == "tags") return readTags(v, event.tags, expected);
      break;
    case 6:
      if (key == "pubkey") return expected = "string", jsonread::GetHexInto(v, event.pubkey.bytes);
      break;
    case 7:
      if (key == "content") return expected = "string", jsonread::GetString(v, event.content);
      break;
    case 10:
      if (key == "created_at") {
        int64_t ts = 0;
        expected = "integer";
        auto ec = jsonread::GetInt64(v, ts);
        if (ec && ec != simdjson::NUMBER_OUT_OF_RANGE) return ec;
        if (ec || !IsTimestampInRange(ts))
          return reason = TimestampRangeReason(key), simdjson::NUMBER_OUT_OF_RANGE;
        event.createdAt = ts;
        return simdjson::SUCCESS;
      }
      break;
  }
  return simdjson::SUCCESS;  // unknown keys are skipped whatever their value
}

}  // namespace

std::string MarshalJSON(const Event& event) {
  std::string out;
  AppendMarshalJSON(out, event);
  return out;
}

void AppendMarshalJSON(std::string& out, const Event& event) {
  // Room for the fixed part (keys, 256 hex digits, numbers) and the strings
  // with a few escapes; more is only needed for escape-heavy text.
  size_t tagBytes = 0;
  for (const Tag& tag : event.tags) {
    // Three bytes cover a tag's brackets and comma, and three more per string its quotes and
    // comma. The tag ["e","ab"] counts 3 + 4 + 5 = 12 for the 11 bytes it takes with its trailing
    // comma.
    tagBytes += 3;
    for (const std::string& s : tag) tagBytes += s.size() + 3;
  }
  out.reserve(out.size() + 340 + event.content.size() + event.content.size() / 8 + tagBytes);
  // The kind is written unconditionally and first, so each later member, optional or not, can
  // start with a comma without checking what came before.
  out.append("{\"kind\":");
  AppendInt(out, event.kind);
  if (!event.id.IsZero()) {
    out.append(",\"id\":\"");
    HexEncodeAppend(out, event.id.bytes);
    out.push_back('"');
  }
  if (!event.pubkey.IsZero()) {
    out.append(",\"pubkey\":\"");
    HexEncodeAppend(out, event.pubkey.bytes);
    out.push_back('"');
  }
  out.append(",\"created_at\":");
  AppendInt(out, event.createdAt);
  out.append(",\"tags\":");
  // Strings are escaped for the JSON form here, while Serialize uses AppendCanonicalString for the
  // text that is hashed. A change to this output does not alter ids.
  AppendTagsArray<AppendEventJSONString>(out, event.tags);
  out.append(",\"content\":");
  AppendEventJSONString(out, event.content);
  if (!allZero(event.sig)) {
    out.append(",\"sig\":\"");
    HexEncodeAppend(out, event.sig);
    out.push_back('"');
  }
  out.push_back('}');
}

base::Status UnmarshalJSON(Event& event, std::string_view json) {
  jsonread::Document d(json);
  if (auto ec = d.Start()) return base::Fail(d.Error(ec));
  od::json_type rootType;
  if (auto ec = d.Doc().type().get(rootType)) return base::Fail(d.Error(ec));
  if (rootType == od::json_type::null) return {};  // leaves the event untouched

  od::object obj;
  if (auto ec = d.Doc().get_object().get(obj)) return base::Fail(d.Error(ec, "object"));
  for (auto fieldResult : obj) {
    od::field field;
    std::string_view key;
    if (auto ec = std::move(fieldResult).get(field)) return base::Fail(d.Error(ec));
    if (auto ec = field.unescaped_key().get(key)) return base::Fail(d.Error(ec, "string"));
    od::value value = field.value();
    od::json_type type;
    // Asking for the type only peeks at the value, so readField can still read it from its start.
    if (auto ec = value.type().get(type)) return base::Fail(d.Error(ec));
    if (type == od::json_type::null) continue;  // leaves the field as it was
    const char* expected = nullptr;
    std::string reason;
    // Taken before the value is read, since reading moves the document on; a range error then
    // points at the value itself.
    const size_t at = d.Offset();
    if (auto ec = readField(key, value, event, expected, reason)) {
      if (!reason.empty()) return base::Fail(ParseError(reason, at, json));
      return base::Fail(d.Error(ec, expected));
    }
  }
  return {};
}

}  // namespace nostr

#include "nostr/filter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "nostr/hex.hpp"
#include "nostr/json.hpp"
#include "nostr/json_reader.hpp"
#include "nostr/kinds.hpp"
#include "nostr/tags.hpp"
#include "nostr/timestamp.hpp"

namespace nostr {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Room made before reading a list, sized for what clients commonly send.
constexpr size_t kReserveIDs = 20;
constexpr size_t kReserveKinds = 8;
constexpr size_t kReserveAuthors = 40;

// The copy works at any address, where a cast pointer would need eight-byte alignment. Byte order
// does not matter because the words are only compared for equality.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The wanted value is held in four registers and each entry is compared word
// by word, instead of one call into memcmp per entry.
template <class M>
bool admits(const std::optional<std::vector<Bytes32<M>>>& list, const Bytes32<M>& value) {
  if (!list) return true;
  const uint8_t* v = value.bytes.data();
  const uint64_t v0 = load64(v), v1 = load64(v + 8), v2 = load64(v + 16), v3 = load64(v + 24);
  for (const Bytes32<M>& entry : *list) {
    const uint8_t* e = entry.bytes.data();
    // XOR gives zero for equal words, and OR keeps any difference, so the result is zero only when
    // all 32 bytes agree. That leaves one branch per entry.
    if (((load64(e) ^ v0) | (load64(e + 8) ^ v1) | (load64(e + 16) ^ v2) | (load64(e + 24) ^ v3)) ==
        0)
      return true;
  }
  return false;
}

bool admits(const std::optional<std::vector<Kind>>& list, Kind kind) {
  if (!list) return true;
  return std::find(list->begin(), list->end(), kind) != list->end();
}

// Every constraint must hold, but within one list a single hit is enough: kinds [1,7] with one
// author accepts either kind from that author. The tag entries are tested last, once the event's
// single-valued fields have passed.
bool matchesIgnoringTime(const Filter& f, const Event& e) {
  if (!admits(f.ids, e.id)) return false;
  if (!admits(f.kinds, e.kind)) return false;
  if (!admits(f.authors, e.pubkey)) return false;
  for (const auto& [name, values] : f.tags)
    if (!ContainsAny(e.tags, name, values)) return false;
  return true;
}

// ---- writer ----

template <class T>
void appendHexList(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    HexEncodeAppend(out, list[i].bytes);
    out.push_back('"');
  }
  out.push_back(']');
}

// Writes the separator and the key of the next member.
void appendKey(std::string& out, std::string_view key) {
  // Before the first member `out` holds just the opening brace, so a size of 1 means no comma.
  // This works only while the buffer starts with this object; text in front of it would produce a
  // stray comma. The key is copied unescaped, so pass fixed names only.
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// ---- reader ----

// Each reader leaves the document positioned at the failure so that the
// error names the right offset.

// get_int64 calls an integer beyond 64 bits a type mismatch; it is a number
// out of range, and only a fraction or exponent is the wrong type.
error_code getInt64(od::value v, int64_t& out) {
  error_code ec = v.get_int64().get(out);
  if (ec != simdjson::INCORRECT_TYPE) return ec;
  std::string_view token = v.raw_json_token();
  // The raw token can include the white space that follows the number, which would fail the digit
  // test below.
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r'))
    token.remove_suffix(1);
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  if (token.empty()) return ec;
  // After one optional minus sign, digits alone mean an integer that was too large:
  // 99999999999999999999 becomes NUMBER_OUT_OF_RANGE. In 1.5 the point stops the loop and the type
  // error stands, as does the opening quote of "5".
  for (char c : token)
    if (c < '0' || c > '9') return ec;
  return simdjson::NUMBER_OUT_OF_RANGE;
}

template <class T>
base::Status readHexList(jsonread::Document& d, od::value v, std::optional<std::vector<T>>& out,
                         size_t reserve) {
  od::array arr;
  if (error_code ec = v.get_array().get(arr)) return base::Fail(d.Error(ec, "array"));
  // The list becomes present before any element is read, so [] gives a present, empty list and not
  // an absent one. A repeated key starts over with a new list.
  std::vector<T>& list = out.emplace();
  list.reserve(reserve);
  for (auto element : arr) {
    od::value ev;
    if (error_code ec = std::move(element).get(ev)) return base::Fail(d.Error(ec));
    // Any length but 64 leaves the entry all zero, which matches no event.
    T& entry = list.emplace_back();
    if (error_code ec = jsonread::GetHexInto(ev, entry.bytes))
      return base::Fail(d.Error(ec, "string"));
  }
  return {};
}

base::Status readKinds(jsonread::Document& d, od::value v, std::optional<std::vector<Kind>>& out) {
  od::array arr;
  if (error_code ec = v.get_array().get(arr)) return base::Fail(d.Error(ec, "array"));
  std::vector<Kind>& list = out.emplace();
  list.reserve(kReserveKinds);
  for (auto element : arr) {
    od::value ev;
    if (error_code ec = std::move(element).get(ev)) return base::Fail(d.Error(ec));
    int64_t n = -1;
    // Taken once the element is reached but before its number is read, so the range error points
    // at that number and not at the start of the list.
    const size_t at = d.Offset();
    if (error_code ec = getInt64(ev, n); ec && ec != simdjson::NUMBER_OUT_OF_RANGE)
      return base::Fail(d.Error(ec, "integer"));
    if (!IsKindInRange(n)) return base::Fail(ParseError(kKindRangeReason, at, d.Input()));
    list.push_back(static_cast<Kind>(n));
  }
  return {};
}

// Used for the limit, which has no range test of its own, so an integer beyond 64 bits fails here
// directly, unlike in readTime and readKinds. Negative values are accepted.
base::Status readInt(jsonread::Document& d, od::value v, int64_t& out) {
  if (error_code ec = getInt64(v, out)) return base::Fail(d.Error(ec, "integer"));
  return {};
}

base::Status readTime(jsonread::Document& d, od::value v, std::string_view key, int64_t& out) {
  const size_t at = d.Offset();
  int64_t n = 0;
  error_code ec = getInt64(v, n);
  if (ec && ec != simdjson::NUMBER_OUT_OF_RANGE) return base::Fail(d.Error(ec, "integer"));
  if (ec || !IsTimestampInRange(n))
    return base::Fail(ParseError(TimestampRangeReason(key), at, d.Input()));
  out = n;
  return {};
}

// Appends without clearing, so the caller passes an empty vector.
base::Status readStrings(jsonread::Document& d, od::value v, std::vector<std::string>& out) {
  od::array arr;
  if (error_code ec = v.get_array().get(arr)) return base::Fail(d.Error(ec, "array"));
  for (auto element : arr) {
    od::value ev;
    if (error_code ec = std::move(element).get(ev)) return base::Fail(d.Error(ec));
    if (error_code ec = jsonread::GetString(ev, out.emplace_back()))
      return base::Fail(d.Error(ec, "string"));
  }
  return {};
}

base::Status readMember(jsonread::Document& d, Filter& f, std::string_view key, od::value v) {
  if (key == "ids") return readHexList(d, v, f.ids, kReserveIDs);
  if (key == "authors") return readHexList(d, v, f.authors, kReserveAuthors);
  if (key == "kinds") return readKinds(d, v, f.kinds);
  if (key == "since") return readTime(d, v, key, f.since);
  if (key == "until") return readTime(d, v, key, f.until);
  if (key == "limit") {
    if (auto st = readInt(d, v, f.limit); !st) return st;
    f.limitZero = f.limit == 0;  // a repeated "limit" overrides both
    return {};
  }
  if (key == "search") {
    if (error_code ec = jsonread::GetString(v, f.search)) return base::Fail(d.Error(ec, "string"));
    return {};
  }
  if (key.size() >= 2 && key[0] == '#') {
    // The values are gathered in a local vector and moved in only on success, so a failure leaves
    // the map unchanged. A second "#e" replaces the first one's values and does not merge with
    // them.
    std::vector<std::string> values;
    if (auto st = readStrings(d, v, values); !st) return st;
    f.tags.insert_or_assign(std::string(key.substr(1)), std::move(values));
    return {};
  }
  return {};  // unknown keys, "#" alone included: the value is skipped unread
}

}  // namespace

base::Status UnmarshalJSON(Filter& filter, std::string_view json) {
  jsonread::Document d(json);
  if (error_code ec = d.Start()) return base::Fail(d.Error(ec));
  od::document& doc = d.Doc();
  od::json_type type;
  if (error_code ec = doc.type().get(type)) return base::Fail(d.Error(ec));
  if (type == od::json_type::null) {
    // The type was judged without consuming the value. Reading the null checks the whole word and
    // moves past it, so that the check for trailing content below does not find it.
    bool isNull = false;
    if (error_code ec = doc.is_null().get(isNull); ec || !isNull)
      return base::Fail(d.Error(ec ? ec : simdjson::N_ATOM_ERROR));
  } else {
    od::object obj;
    if (error_code ec = doc.get_object().get(obj)) return base::Fail(d.Error(ec, "object"));
    for (auto member : obj) {
      od::field field;
      if (error_code ec = std::move(member).get(field)) return base::Fail(d.Error(ec));
      std::string_view key;
      if (error_code ec = field.unescaped_key().get(key)) return base::Fail(d.Error(ec, "string"));
      od::value v = field.value();
      bool isNull = false;
      if (error_code ec = v.is_null().get(isNull)) return base::Fail(d.Error(ec));
      // Skipping null here keeps the readers free of that case, and a null after an earlier value
      // for the same key does not erase that value.
      if (isNull) continue;
      if (auto st = readMember(d, filter, key, v); !st) return st;
    }
  }
  // Anything after the value is an error; at the end there is no location.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS)
    return base::Fail(d.Error(simdjson::TRAILING_CONTENT));
  return {};
}

bool Matches(const Filter& filter, const Event& event) {
  if (!matchesIgnoringTime(filter, event)) return false;
  // Zero has to be tested first because it means no bound; compared as a plain number, an until of
  // 0 would refuse every event with a positive time. With since at 100, an event at 100 passes and
  // one at 99 does not.
  if (filter.since != 0 && event.createdAt < filter.since) return false;
  if (filter.until != 0 && event.createdAt > filter.until) return false;
  return true;
}

bool MatchesIgnoringTimestampConstraints(const Filter& filter, const Event& event) {
  return matchesIgnoringTime(filter, event);
}

std::string MarshalJSON(const Filter& f) {
  std::string out;
  // Each hex entry takes 64 digits, two quotes and a comma, hence 67. Kinds, tags and escapes are
  // not counted exactly; the string simply grows if they need more.
  out.reserve(2 + (f.ids ? f.ids->size() * 67 : 0) + (f.authors ? f.authors->size() * 67 : 0) + 64 +
              f.search.size());
  out.push_back('{');
  if (f.ids && !f.ids->empty()) {
    appendKey(out, "ids");
    appendHexList(out, *f.ids);
  }
  if (f.kinds && !f.kinds->empty()) {
    appendKey(out, "kinds");
    out.push_back('[');
    for (size_t i = 0; i < f.kinds->size(); ++i) {
      if (i > 0) out.push_back(',');
      fmt::format_to(std::back_inserter(out), "{}", (*f.kinds)[i]);
    }
    out.push_back(']');
  }
  if (f.authors && !f.authors->empty()) {
    appendKey(out, "authors");
    appendHexList(out, *f.authors);
  }
  if (f.since != 0) {
    appendKey(out, "since");
    fmt::format_to(std::back_inserter(out), "{}", f.since);
  }
  if (f.until != 0) {
    appendKey(out, "until");
    fmt::format_to(std::back_inserter(out), "{}", f.until);
  }
  // limitZero keeps an explicit "limit":0 in the text. Without it, a request for live events only
  // would read back as one with no cap.
  if (f.limit != 0 || f.limitZero) {
    appendKey(out, "limit");
    fmt::format_to(std::back_inserter(out), "{}", f.limit);
  }
  if (!f.search.empty()) {
    appendKey(out, "search");
    AppendEventJSONString(out, f.search);
  }
  for (const auto& [name, values] : f.tags) {
    if (out.size() > 1) out.push_back(',');
    // Tag names come from the parsed input and may contain quotes or backslashes, so the key goes
    // through the escaper and not through appendKey. The map is ordered, so the tag keys come out
    // sorted by name.
    AppendEventJSONString(out, "#" + name);
    out.push_back(':');
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendEventJSONString(out, values[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

Filter Clone(const Filter& filter) {
  // Every member is a value type, so the copy shares nothing.
  return filter;
}

int64_t GetTheoreticalLimit(const Filter& f) {
  constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
  // The ids decide alone, even against a smaller limit: five ids with a limit of 2 give 5. A
  // present but empty list gives 0.
  if (f.ids) return static_cast<int64_t>(f.ids->size());
  if (f.authors && f.kinds) {
    // The lists are bounded by the message size, so the products cannot
    // overflow 64 bits in practice; saturate anyway.
    auto product = [&](uint64_t a, uint64_t b) -> int64_t {
      // The product is formed in 128 bits, so it can be compared with the maximum before it is
      // narrowed.
      unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
      return p > static_cast<unsigned __int128>(kUnbounded) ? kUnbounded : static_cast<int64_t>(p);
    };
    int64_t r = product(f.kinds->size(), f.authors->size());
    // Two replaceable kinds and three authors give 6. An empty kinds list also passes this test,
    // and its product is 0.
    if (std::all_of(f.kinds->begin(), f.kinds->end(), IsReplaceable)) return r;
    auto d = f.tags.find("d");
    // One addressable kind, three authors and four d values give 12. A list mixing replaceable and
    // addressable kinds passes neither test and falls through to the limit.
    if (d != f.tags.end() && !d->second.empty() &&
        std::all_of(f.kinds->begin(), f.kinds->end(), IsAddressable))
      return product(static_cast<uint64_t>(r), d->second.size());
  }
  // A negative limit is neither positive nor an explicit zero, so it ends up as unbounded.
  if (f.limit > 0) return f.limit;
  if (f.limitZero) return 0;
  return kUnbounded;
}

}  // namespace nostr

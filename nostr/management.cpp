#include "nostr/management.hpp"

#include <arpa/inet.h>

#include <boost/json.hpp>

#include <array>
#include <cmath>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "nostr/hex.hpp"
#include "nostr/html_escape.hpp"
#include "nostr/json.hpp"
#include "nostr/keys.hpp"

namespace nostr::management {
namespace {

namespace json = boost::json;

using Params = std::vector<json::value>;
using Decoder = base::Result<MethodParams> (*)(std::string_view method, const Params&);

base::Error failure(std::string_view format, std::string_view method) {
  return base::Error(fmt::format(fmt::runtime(format), method));
}

// The first parameter as a key or an id.
template <class T, base::Result<T> (*parse)(std::string_view)>
base::Result<T> firstKey(std::string_view method, const Params& p, std::string_view what) {
  if (!p[0].is_string()) return base::Fail(fmt::format("missing {} param for '{}'", what, method));
  auto v = parse(std::string_view(p[0].as_string()));
  if (!v) return base::Fail(fmt::format("invalid {} param for '{}'", what, method));
  return *v;
}

std::string textAt(const Params& p, size_t i) {
  return i < p.size() && p[i].is_string() ? std::string(p[i].as_string()) : std::string();
}

// A value in its plain text form: a string without quotes, a number in its
// shortest decimal form, anything else as compact JSON.
std::string plain(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_double()) return fmt::format("{}", v.as_double());
  return json::serialize(v);
}

base::Result<Kind> kindAt(std::string_view method, const Params& p) {
  const json::value& v = p[0];
  double d = 0;
  if (v.is_int64())
    d = double(v.as_int64());
  else if (v.is_uint64())
    d = double(v.as_uint64());
  else if (v.is_double())
    d = v.as_double();
  else
    return base::Fail(fmt::format("invalid kind '{}' for '{}'", plain(v), method));
  // A kind is a 16-bit number: anything else cannot name one.
  if (std::trunc(d) != d || d < 0 || d > 65535)
    return base::Fail(fmt::format("invalid kind '{}' for '{}'", plain(v), method));
  return static_cast<Kind>(d);
}

base::Result<std::string> ipAt(std::string_view method, const Params& p) {
  std::string text = textAt(p, 0);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) != 1 && ::inet_pton(AF_INET6, text.c_str(), buf) != 1)
    return base::Fail(failure("invalid ip param for '{}'", method));
  return text;
}

base::Result<std::vector<std::string>> namesAt(std::string_view method, const Params& p) {
  std::vector<std::string> out;
  if (!p[1].is_array()) return base::Fail(failure("invalid method names param for '{}'", method));
  for (const auto& v : p[1].as_array()) {
    if (!v.is_string()) return base::Fail(failure("invalid method names param for '{}'", method));
    out.emplace_back(v.as_string());
  }
  return out;
}

template <class T>
base::Result<MethodParams> none(std::string_view, const Params&) {
  return T{};
}

template <class T>
base::Result<MethodParams> keyAndReason(std::string_view method, const Params& p) {
  auto key = firstKey<PubKey, PubKeyFromHex>(method, p, "pubkey");
  if (!key) return base::Fail(key.error());
  return T{*key, textAt(p, 1)};
}

template <class T>
base::Result<MethodParams> idAndReason(std::string_view method, const Params& p) {
  auto id = firstKey<ID, IDFromHex>(method, p, "id");
  if (!id) return base::Fail(id.error());
  return T{*id, textAt(p, 1)};
}

template <class T>
base::Result<MethodParams> text(std::string_view, const Params& p) {
  return T{textAt(p, 0)};
}

template <class T>
base::Result<MethodParams> kind(std::string_view method, const Params& p) {
  auto k = kindAt(method, p);
  if (!k) return base::Fail(k.error());
  return T{*k};
}

template <class T>
base::Result<MethodParams> ip(std::string_view method, const Params& p) {
  auto addr = ipAt(method, p);
  if (!addr) return base::Fail(addr.error());
  return T{*addr, textAt(p, 1)};
}

template <class T>
base::Result<MethodParams> admin(std::string_view method, const Params& p) {
  auto key = firstKey<PubKey, PubKeyFromHex>(method, p, "pubkey");
  if (!key) return base::Fail(key.error());
  auto names = namesAt(method, p);
  if (!names) return base::Fail(names.error());
  return T{*key, std::move(*names)};
}

struct Method {
  std::string_view name;
  size_t minParams;
  Decoder decode;
};

// One entry per method, in the order of MethodParams' alternatives.
constexpr std::array<Method, std::variant_size_v<MethodParams>> kMethods{{
    {"supportedmethods", 0, none<SupportedMethods>},
    {"banpubkey", 1, keyAndReason<BanPubKey>},
    {"listbannedpubkeys", 0, none<ListBannedPubKeys>},
    {"allowpubkey", 1, keyAndReason<AllowPubKey>},
    {"listallowedpubkeys", 0, none<ListAllowedPubKeys>},
    {"listeventsneedingmoderation", 0, none<ListEventsNeedingModeration>},
    {"allowevent", 1, idAndReason<AllowEvent>},
    {"banevent", 1, idAndReason<BanEvent>},
    {"listbannedevents", 0, none<ListBannedEvents>},
    {"listallowedevents", 0, none<ListAllowedEvents>},
    {"changerelayname", 1, text<ChangeRelayName>},
    {"changerelaydescription", 1, text<ChangeRelayDescription>},
    {"changerelayicon", 1, text<ChangeRelayIcon>},
    {"allowkind", 1, kind<AllowKind>},
    {"disallowkind", 1, kind<DisallowKind>},
    {"listallowedkinds", 0, none<ListAllowedKinds>},
    {"listdisallowedkinds", 0, none<ListDisallowedKinds>},
    {"blockip", 1, ip<BlockIP>},
    {"unblockip", 1, ip<UnblockIP>},
    {"listblockedips", 0, none<ListBlockedIPs>},
    {"stats", 0, none<Stats>},
    {"grantadmin", 2, admin<GrantAdmin>},
    {"revokeadmin", 2, admin<RevokeAdmin>},
}};

void appendString(std::string& out, std::string_view s) { out += json::serialize(json::string(s)); }

template <class Item, class Write>
std::string listJSON(const std::vector<Item>& items, Write write) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return base::Fail(ec.message());
  if (!v.is_object()) return base::Fail("the body is not a JSON object");
  Request req;
  for (const auto& [key, val] : v.as_object()) {
    std::string k = base::ToLowerASCII(key);
    if (k == "method") {
      if (val.is_null()) continue;
      if (!val.is_string()) return base::Fail("method is not a string");
      req.Method = std::string(val.as_string());
    } else if (k == "params") {
      req.Params.clear();
      if (val.is_null()) continue;
      if (!val.is_array()) return base::Fail("params is not an array");
      for (const auto& p : val.as_array()) req.Params.push_back(json::serialize(p));
    }
  }
  return req;
}

std::string_view MethodName(const MethodParams& params) { return kMethods[params.index()].name; }
std::string_view MethodNameAt(size_t index) { return kMethods.at(index).name; }

base::Result<MethodParams> DecodeRequest(std::string_view method,
                                         const std::vector<std::string>& params) {
  const Method* m = nullptr;
  for (const auto& entry : kMethods) {
    if (entry.name == method) m = &entry;
  }
  if (!m) return base::Fail(failure("unknown method '{}'", method));
  if (params.size() < m->minParams)
    return base::Fail(failure("invalid number of params for '{}'", method));
  Params values;
  // Only the parameters a method reads are decoded; surplus ones are ignored.
  for (size_t i = 0; i < params.size() && i < 2; ++i) {
    boost::system::error_code ec;
    values.push_back(json::parse(params[i], ec));
    if (ec) values.back() = nullptr;
  }
  return m->decode(method, values);
}

std::string MarshalResponse(const Response& response) {
  std::string out;
  if (response.Result) {
    out = "{\"result\":" + *response.Result + "}";
  } else {
    out = "{\"error\":";
    appendString(out, response.Error);
    out += '}';
  }
  std::string escaped = HTMLEscaped(out);
  escaped.push_back('\n');
  return escaped;
}

std::string ResultJSON(bool value) { return value ? "true" : "false"; }

std::string ResultJSON(const std::vector<std::string>& names) {
  return listJSON(names, appendString);
}

std::string ResultJSON(const std::vector<PubKeyReason>& items) {
  return listJSON(items, [](std::string& out, const PubKeyReason& r) {
    out += "{\"pubkey\":\"" + HexEncodeToString(r.PubKey.bytes) + "\",\"reason\":";
    appendString(out, r.Reason);
    out += '}';
  });
}

std::string ResultJSON(const std::vector<IDReason>& items) {
  return listJSON(items, [](std::string& out, const IDReason& r) {
    out += "{\"id\":\"" + HexEncodeToString(r.ID.bytes) + "\",\"reason\":";
    appendString(out, r.Reason);
    out += '}';
  });
}

std::string ResultJSON(const std::vector<IPReason>& items) {
  return listJSON(items, [](std::string& out, const IPReason& r) {
    out += "{\"ip\":";
    appendString(out, r.IP);
    out += ",\"reason\":";
    appendString(out, r.Reason);
    out += '}';
  });
}

std::string ResultJSON(const std::vector<Kind>& kinds) {
  return listJSON(kinds, [](std::string& out, Kind k) { AppendInt(out, k); });
}

}  // namespace nostr::management

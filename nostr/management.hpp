#pragma once
// The management RPC's wire form (NIP-86): the request record, the decoded
// parameters of every method, and the response with its result records.
// Boost.JSON does the parsing inside management.cpp; this header carries JSON
// values as compact text.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "nostr/types.hpp"

namespace nostr::management {

inline constexpr std::string_view kContentType = "application/nostr+json+rpc";

// {"method": name, "params": [...]}, keys in any letter case. Params holds
// each parameter as compact JSON text.
struct Request {
  std::string Method;
  std::vector<std::string> Params;
};
// Errors say what was wrong; the endpoint answers them all alike.
base::Result<Request> ParseRequest(std::string_view body);

// Result records.
struct PubKeyReason {
  nostr::PubKey PubKey;
  std::string Reason;
  friend bool operator==(const PubKeyReason&, const PubKeyReason&) = default;
};
struct IDReason {
  nostr::ID ID;
  std::string Reason;
  friend bool operator==(const IDReason&, const IDReason&) = default;
};
struct IPReason {
  std::string IP;
  std::string Reason;
  friend bool operator==(const IPReason&, const IPReason&) = default;
};

// One record per method; each names its method with MethodName.
struct SupportedMethods {};
struct BanPubKey {
  nostr::PubKey PubKey;
  std::string Reason;
};
struct ListBannedPubKeys {};
struct AllowPubKey {
  nostr::PubKey PubKey;
  std::string Reason;
};
struct ListAllowedPubKeys {};
struct ListEventsNeedingModeration {};
struct AllowEvent {
  nostr::ID ID;
  std::string Reason;
};
struct BanEvent {
  nostr::ID ID;
  std::string Reason;
};
struct ListBannedEvents {};
struct ListAllowedEvents {};
struct ChangeRelayName {
  std::string Name;
};
struct ChangeRelayDescription {
  std::string Description;
};
struct ChangeRelayIcon {
  std::string IconURL;
};
struct AllowKind {
  nostr::Kind Kind;
};
struct DisallowKind {
  nostr::Kind Kind;
};
struct ListAllowedKinds {};
struct ListDisallowedKinds {};
struct BlockIP {
  std::string IP;  // as given, once it parsed as an address
  std::string Reason;
};
struct UnblockIP {
  std::string IP;
  std::string Reason;
};
struct ListBlockedIPs {};
struct Stats {};
struct GrantAdmin {
  nostr::PubKey Pubkey;
  std::vector<std::string> AllowMethods;
};
struct RevokeAdmin {
  nostr::PubKey Pubkey;
  std::vector<std::string> DisallowMethods;
};

// In the order of the method table; "supportedmethods" lists filled
// entries in this order too.
using MethodParams =
    std::variant<SupportedMethods, BanPubKey, ListBannedPubKeys, AllowPubKey, ListAllowedPubKeys,
                 ListEventsNeedingModeration, AllowEvent, BanEvent, ListBannedEvents,
                 ListAllowedEvents, ChangeRelayName, ChangeRelayDescription, ChangeRelayIcon,
                 AllowKind, DisallowKind, ListAllowedKinds, ListDisallowedKinds, BlockIP, UnblockIP,
                 ListBlockedIPs, Stats, GrantAdmin, RevokeAdmin>;

// The lower-case method name of a record ("banpubkey").
std::string_view MethodName(const MethodParams& params);
// The name of MethodParams' alternative number `index`.
std::string_view MethodNameAt(size_t index);

// Decodes one call's parameters. Errors: "unknown method '%s'", "invalid
// number of params for '%s'", "missing pubkey param for '%s'", "invalid
// pubkey param for '%s'", "missing id param for '%s'", "invalid id param
// for '%s'", "invalid kind '%v' for '%s'", "invalid ip param for '%s'",
// "invalid method names param for '%s'".
base::Result<MethodParams> DecodeRequest(std::string_view method,
                                         const std::vector<std::string>& params);

// {"result": value} or {"error": text}; Result is compact JSON text.
struct Response {
  std::optional<std::string> Result;
  std::string Error;
};
// One JSON object with "<", ">" and "&" escaped, and a line feed.
std::string MarshalResponse(const Response& response);

// Result values.
std::string ResultJSON(bool value);
std::string ResultJSON(const std::vector<std::string>& names);
std::string ResultJSON(const std::vector<PubKeyReason>& items);
std::string ResultJSON(const std::vector<IDReason>& items);
std::string ResultJSON(const std::vector<IPReason>& items);
std::string ResultJSON(const std::vector<Kind>& kinds);

}  // namespace nostr::management

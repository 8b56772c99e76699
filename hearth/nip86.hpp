#pragma once
// The management RPC's handler table. Each method of nostr::management has one
// entry, typed by its parameter record; an empty entry answers "method %s
// not supported". Adding a method is one alternative in MethodParams, one
// line in its method table and, for a listing, one ResultOf line here.
//
// The table is filled while the relay is assembled and only read after, so
// its entries are called from many request threads at once.

#include <functional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "hearth/context.hpp"
#include "hearth/hooks.hpp"
#include "nostr/management.hpp"

namespace hearth {

namespace management = nostr::management;

// What an entry returns: an error or success for actions (answered true),
// the list for listings, a JSON value for "stats".
template <class Params>
struct ResultOf {
  using type = base::Status;
};
template <>
struct ResultOf<management::ListBannedPubKeys> {
  using type = base::Result<std::vector<management::PubKeyReason>>;
};
template <>
struct ResultOf<management::ListAllowedPubKeys> {
  using type = base::Result<std::vector<management::PubKeyReason>>;
};
template <>
struct ResultOf<management::ListEventsNeedingModeration> {
  using type = base::Result<std::vector<management::IDReason>>;
};
template <>
struct ResultOf<management::ListBannedEvents> {
  using type = base::Result<std::vector<management::IDReason>>;
};
template <>
struct ResultOf<management::ListAllowedEvents> {
  using type = base::Result<std::vector<management::IDReason>>;
};
template <>
struct ResultOf<management::ListAllowedKinds> {
  using type = base::Result<std::vector<nostr::Kind>>;
};
template <>
struct ResultOf<management::ListDisallowedKinds> {
  using type = base::Result<std::vector<nostr::Kind>>;
};
template <>
struct ResultOf<management::ListBlockedIPs> {
  using type = base::Result<std::vector<management::IPReason>>;
};
template <>
struct ResultOf<management::Stats> {
  using type = base::Result<std::string>;  // compact JSON
};

template <class Params>
using ManagementHandler =
    std::function<typename ResultOf<Params>::type(const Context&, const Params&)>;

template <class Variant>
struct HandlerTuple;
template <class... Params>
struct HandlerTuple<std::variant<Params...>> {
  using type = std::tuple<ManagementHandler<Params>...>;
};

class RelayManagementAPI {
 public:
  // Runs before every method, "supportedmethods" included; a rejection is
  // the answer.
  std::function<Verdict(const Context&, const management::MethodParams&)> OnAPICall;

  // The entry of one method: api.Entry<management::BanPubKey>() = ...
  template <class Params>
  ManagementHandler<Params>& Entry() {
    return std::get<ManagementHandler<Params>>(entries_);
  }
  template <class Params>
  const ManagementHandler<Params>& Entry() const {
    return std::get<ManagementHandler<Params>>(entries_);
  }

  // The names of the filled entries in table order ("supportedmethods"
  // itself never).
  std::vector<std::string> SupportedMethods() const;

  // Calls the entry of the decoded method. Empty entry: "method %s not
  // supported"; the entry's error text otherwise; on success the result
  // value as JSON.
  base::Result<std::string> Call(const Context& ctx, const management::MethodParams& params) const;

 private:
  HandlerTuple<management::MethodParams>::type entries_;
};

}  // namespace hearth

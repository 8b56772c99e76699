#include "hearth/nip86.hpp"

#include <fmt/core.h>

#include "hearth/relay.hpp"
#include "nostr/http_auth.hpp"
#include "nostr/normalize.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

namespace http_auth = nostr::http_auth;

template <class T>
std::string toJSON(const base::Result<T>& r) {
  return management::ResultJSON(*r);
}
std::string toJSON(const base::Result<std::string>& r) { return *r; }
std::string toJSON(const base::Status&) { return management::ResultJSON(true); }

// The checks of one call, in their order; each failure is the answer's
// error text.
base::Result<nostr::PubKey> authenticate(const Relay& relay, const httpd::Request& req) {
  const std::string digest = http_auth::PayloadHash(req.body);

  // Exactly one "Nostr " in the header, with the token after it.
  std::string_view header = req.headers.Get("Authorization");
  size_t at = header.find("Nostr ");
  if (at == std::string_view::npos || header.find("Nostr ", at + 6) != std::string_view::npos)
    return base::Fail("missing auth");
  auto decoded = http_auth::DecodeBase64(header.substr(at + 6));
  if (!decoded) return base::Fail("invalid base64 auth");
  auto ev = http_auth::ParseEvent(*decoded);
  if (!ev) return base::Fail("invalid auth event json");
  // An event of another kind is not an HTTP authorization, however it is
  // tagged: a signed note must not open the RPC.
  if (ev->kind != http_auth::kKindHTTPAuth || !nostr::VerifySignature(*ev))
    return base::Fail("invalid auth event");

  auto u = http_auth::FirstTagValue(*ev, "u");
  if (!u) return base::Fail("missing \"u\" tag");
  std::string expected = nostr::NormalizeURL(relay.getBaseURL(req));
  std::string got = nostr::NormalizeURL(*u);
  if (expected.empty() || expected != got)
    return base::Fail(fmt::format("invalid \"u\" tag, expected '{}', got '{}'", expected, got));

  if (!http_auth::HasTagValue(*ev, "payload", digest))
    return base::Fail("invalid auth event payload hash");
  switch (http_auth::CheckAge(*ev, nostr::Now())) {
    case http_auth::Age::kTooOld:
      return base::Fail("auth event is too old");
    case http_auth::Age::kTooNew:
      return base::Fail("auth event is too far in the future");
    case http_auth::Age::kFresh:
      break;
  }
  return ev->pubkey;
}

base::Result<std::string> serve(Relay& relay, const httpd::Request& req) {
  auto signer = authenticate(relay, req);
  if (!signer) return base::Fail(signer.error());
  auto call = management::ParseRequest(req.body);
  if (!call) return base::Fail("invalid json body");
  auto params = management::DecodeRequest(call->Method, call->Params);
  if (!params) return base::Fail("invalid params: " + params.error().Text());

  Context ctx = Context::Background().WithHTTPAuth(*signer);
  const RelayManagementAPI& api = relay.ManagementAPI;
  if (api.OnAPICall) {
    Verdict v = api.OnAPICall(ctx, *params);
    if (v.reject) return base::Fail(v.message);
  }
  if (std::holds_alternative<management::SupportedMethods>(*params))
    return management::ResultJSON(api.SupportedMethods());
  return api.Call(ctx, *params);
}

}  // namespace

std::vector<std::string> RelayManagementAPI::SupportedMethods() const {
  std::vector<std::string> names;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (((I != 0 && std::get<I>(entries_)) ? (void)names.emplace_back(management::MethodNameAt(I))
                                        : (void)0),
     ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(entries_)>>{});
  return names;
}

base::Result<std::string> RelayManagementAPI::Call(const Context& ctx,
                                                   const management::MethodParams& params) const {
  return std::visit(
      [&](const auto& p) -> base::Result<std::string> {
        using P = std::decay_t<decltype(p)>;
        const auto& entry = Entry<P>();
        if (!entry)
          return base::Fail(fmt::format("method {} not supported", management::MethodName(params)));
        auto r = entry(ctx, p);
        if (!r) return base::Fail(r.error());
        return toJSON(r);
      },
      params);
}

void Relay::HandleNIP86(httpd::Request& req, httpd::Response& res) {
  // Every answer is 200: the outcome is in the body.
  res.status = 200;
  res.headers.Set("Content-Type", management::kContentType);
  management::Response out;
  auto result = serve(*this, req);
  if (result)
    out.Result = std::move(*result);
  else
    out.Error = result.error().Text();
  res.body = management::MarshalResponse(out);
}

}  // namespace hearth

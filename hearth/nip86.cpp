#include "hearth/nip86.hpp"

#include <fmt/core.h>

#include "hearth/relay.hpp"
#include "nostr/nip98/nip98.hpp"
#include "nostr/normalize.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

namespace nip98 = nostr::nip98;

template <class T>
std::string toJSON(const base::Result<T>& r) {
  return nip86::ResultJSON(*r);
}
std::string toJSON(const base::Result<std::string>& r) { return *r; }
std::string toJSON(const base::Status&) { return nip86::ResultJSON(true); }

// The checks of one call, in their order; each failure is the answer's
// error text.
base::Result<nostr::PubKey> authenticate(const Relay& relay, const httpd::Request& req) {
  const std::string digest = nip98::PayloadHash(req.body);

  // Exactly one "Nostr " in the header, with the token after it.
  std::string_view header = req.headers.Get("Authorization");
  size_t at = header.find("Nostr ");
  if (at == std::string_view::npos || header.find("Nostr ", at + 6) != std::string_view::npos)
    return base::Fail("missing auth");
  auto decoded = nip98::DecodeBase64(header.substr(at + 6));
  if (!decoded) return base::Fail("invalid base64 auth");
  auto ev = nip98::ParseEvent(*decoded);
  if (!ev) return base::Fail("invalid auth event json");
  // An event of another kind is not an HTTP authorization, however it is
  // tagged: a signed note must not open the RPC.
  if (ev->kind != nip98::kKindHTTPAuth || !nostr::VerifySignature(*ev))
    return base::Fail("invalid auth event");

  auto u = nip98::FirstTagValue(*ev, "u");
  if (!u) return base::Fail("missing \"u\" tag");
  std::string expected = nostr::NormalizeURL(relay.getBaseURL(req));
  std::string got = nostr::NormalizeURL(*u);
  if (expected.empty() || expected != got)
    return base::Fail(fmt::format("invalid \"u\" tag, expected '{}', got '{}'", expected, got));

  if (!nip98::HasTagValue(*ev, "payload", digest))
    return base::Fail("invalid auth event payload hash");
  switch (nip98::CheckAge(*ev, nostr::Now())) {
    case nip98::Age::kTooOld:
      return base::Fail("auth event is too old");
    case nip98::Age::kTooNew:
      return base::Fail("auth event is too far in the future");
    case nip98::Age::kFresh:
      break;
  }
  return ev->pubkey;
}

base::Result<std::string> serve(Relay& relay, const httpd::Request& req) {
  auto signer = authenticate(relay, req);
  if (!signer) return base::Fail(signer.error());
  auto call = nip86::ParseRequest(req.body);
  if (!call) return base::Fail("invalid json body");
  auto params = nip86::DecodeRequest(call->Method, call->Params);
  if (!params) return base::Fail("invalid params: " + params.error().Text());

  Context ctx = Context::Background().WithHTTPAuth(*signer);
  const RelayManagementAPI& api = relay.ManagementAPI;
  if (api.OnAPICall) {
    Verdict v = api.OnAPICall(ctx, *params);
    if (v.reject) return base::Fail(v.message);
  }
  if (std::holds_alternative<nip86::SupportedMethods>(*params))
    return nip86::ResultJSON(api.SupportedMethods());
  return api.Call(ctx, *params);
}

}  // namespace

std::vector<std::string> RelayManagementAPI::SupportedMethods() const {
  std::vector<std::string> names;
  const auto add = [&](size_t i, bool handled) {
    if (i != 0 && handled) names.emplace_back(nip86::MethodNameAt(i));
  };
  [&]<size_t... I>(std::index_sequence<I...>) {
    (add(I, static_cast<bool>(std::get<I>(entries_))), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(entries_)>>{});
  return names;
}

base::Result<std::string> RelayManagementAPI::Call(const Context& ctx,
                                                   const nip86::MethodParams& params) const {
  return std::visit(
      [&](const auto& p) -> base::Result<std::string> {
        using P = std::decay_t<decltype(p)>;
        const auto& entry = Entry<P>();
        if (!entry)
          return base::Fail(fmt::format("method {} not supported", nip86::MethodName(params)));
        auto r = entry(ctx, p);
        if (!r) return base::Fail(r.error());
        return toJSON(r);
      },
      params);
}

void Relay::HandleNIP86(httpd::Request& req, httpd::Response& res) {
  // Every answer is 200: the outcome is in the body.
  res.status = 200;
  res.headers.Set("Content-Type", nip86::kContentType);
  nip86::Response out;
  auto result = serve(*this, req);
  if (result)
    out.Result = std::move(*result);
  else
    out.Error = result.error().Text();
  res.body = nip86::MarshalResponse(out);
}

}  // namespace hearth

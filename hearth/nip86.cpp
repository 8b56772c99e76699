#include "hearth/nip86.hpp"

#include <fmt/core.h>

#include "hearth/relay.hpp"
#include "nostr/http_auth.hpp"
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

// The answer's error text for each failed check of the token.
std::string authText(const http_auth::Failure& f) {
  switch (f.check) {
    case http_auth::Check::kNoHeader:
    case http_auth::Check::kHeader:
      return "missing auth";
    case http_auth::Check::kBase64:
      return "invalid base64 auth";
    case http_auth::Check::kEventJSON:
      return "invalid auth event json";
    case http_auth::Check::kKind:
    case http_auth::Check::kSignature:
    case http_auth::Check::kMethod:  // the management rules do not check it
      return "invalid auth event";
    case http_auth::Check::kNoURL:
      return "missing \"u\" tag";
    case http_auth::Check::kURL:
      return fmt::format("invalid \"u\" tag, expected '{}', got '{}'", f.expectedURL, f.gotURL);
    case http_auth::Check::kPayload:
      return "invalid auth event payload hash";
    case http_auth::Check::kTooOld:
      return "auth event is too old";
    case http_auth::Check::kTooNew:
      return "auth event is too far in the future";
  }
  return "invalid auth event";
}

base::Result<nostr::PubKey> authenticate(const Relay& relay, const httpd::Request& req) {
  const std::string url = relay.getBaseURL(req);
  auto signer = http_auth::Verify({.authorization = req.headers.Get("Authorization"),
                                   .url = url,
                                   .method = req.method,
                                   .body = req.body},
                                  http_auth::kManagementRules, nostr::Now());
  if (!signer) return base::Fail(authText(signer.error()));
  return *signer;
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
  const auto add = [&](size_t i, bool handled) {
    if (i != 0 && handled) names.emplace_back(management::MethodNameAt(i));
  };
  [&]<size_t... I>(std::index_sequence<I...>) {
    (add(I, static_cast<bool>(std::get<I>(entries_))), ...);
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

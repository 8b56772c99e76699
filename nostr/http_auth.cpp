#include "nostr/http_auth.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "nostr/hex.hpp"
#include "nostr/normalize.hpp"

namespace nostr::http_auth {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return t;
}();

base::Error illegalAt(size_t offset) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

std::unexpected<Failure> fail(Check check) { return std::unexpected(Failure{.check = check}); }

// The token of the header's value, or nullopt when it holds none.
std::optional<std::string_view> token(std::string_view header, HeaderForm form) {
  constexpr std::string_view kMarker = "Nostr ";
  switch (form) {
    case HeaderForm::kScheme: {
      size_t space = header.find(' ');
      if (space == std::string_view::npos || base::ToLowerASCII(header.substr(0, space)) != "nostr")
        return std::nullopt;
      return header.substr(space + 1);
    }
    case HeaderForm::kOneMarker: {
      size_t at = header.find(kMarker);
      if (at == std::string_view::npos ||
          header.find(kMarker, at + kMarker.size()) != std::string_view::npos)
        return std::nullopt;
      return header.substr(at + kMarker.size());
    }
  }
  return std::nullopt;
}

std::optional<Failure> checkURL(const Event& ev, std::string_view url, URLMatch match) {
  switch (match) {
    case URLMatch::kExact:
      if (HasTagValue(ev, "u", url)) return std::nullopt;
      return Failure{.check = FirstTagValue(ev, "u") ? Check::kURL : Check::kNoURL};
    case URLMatch::kNormalised: {
      auto u = FirstTagValue(ev, "u");
      if (!u) return Failure{.check = Check::kNoURL};
      std::string expected = NormalizeURL(url);
      std::string got = NormalizeURL(*u);
      if (expected.empty() || expected != got)
        return Failure{.check = Check::kURL, .expectedURL = expected, .gotURL = got};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool methodSigned(const Event& ev, std::string_view method) {
  for (const auto& tag : ev.tags)
    if (tag.size() >= 2 && tag[0] == "method" && base::ToUpperASCII(tag[1]) == method) return true;
  return false;
}

bool payloadSigned(const Event& ev, std::string_view body, PayloadRule rule) {
  switch (rule) {
    case PayloadRule::kRequired:
      return HasTagValue(ev, "payload", PayloadHash(body));
    case PayloadRule::kWhenTagged: {
      auto payload = FirstTagValue(ev, "payload");
      return !payload || *payload == PayloadHash(body);
    }
  }
  return false;
}

std::optional<Check> checkAge(const Event& ev, Timestamp now) {
  switch (CheckAge(ev, now)) {
    case Age::kTooOld:
      return Check::kTooOld;
    case Age::kTooNew:
      return Check::kTooNew;
    case Age::kFresh:
      break;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i < 4) return base::Fail(illegalAt(i));
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && k >= 2) {
        // Padding ends the text: "x===" and "xx=y" are refused.
        if (k == 2 && text[i + 3] != '=') return base::Fail(illegalAt(i + 3));
        if (i + 4 != text.size()) return base::Fail(illegalAt(i + 4));
        pad = 4 - k;
        break;
      }
      v[k] = kValues[static_cast<uint8_t>(c)];
      if (v[k] < 0) return base::Fail(illegalAt(i + k));
    }
    // Bits that padding drops must be zero: one text per byte string.
    if ((pad == 2 && (v[1] & 0x0f) != 0) || (pad == 1 && (v[2] & 0x03) != 0))
      return base::Fail(illegalAt(i + 3 - pad));
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12;
    if (pad < 2) n |= uint32_t(v[2]) << 6;
    if (pad < 1) n |= uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char(n >> 8 & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
    i += 4;
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (left > 1) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (left > 2) n |= uint32_t(uint8_t(bytes[i + 2]));
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(left > 1 ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

base::Result<Event> ParseEvent(std::string_view json) {
  Event ev;
  if (auto st = UnmarshalJSON(ev, json); !st) return base::Fail(st.error());
  return ev;
}

std::optional<std::string_view> FirstTagValue(const Event& event, std::string_view name) {
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
  }
  return std::nullopt;
}

bool HasTagValue(const Event& event, std::string_view name, std::string_view value) {
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name && tag[1] == value) return true;
  }
  return false;
}

std::string PayloadHash(std::string_view body) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return HexEncodeToString(digest);
}

Age CheckAge(const Event& event, Timestamp now) {
  if (event.createdAt < now - kMaxAge) return Age::kTooOld;
  if (event.createdAt > now + kMaxAhead) return Age::kTooNew;
  return Age::kFresh;
}

std::expected<PubKey, Failure> Verify(const Request& request, const Rules& rules, Timestamp now) {
  if (request.authorization.empty()) return fail(Check::kNoHeader);
  auto tok = token(request.authorization, rules.header);
  if (!tok) return fail(Check::kHeader);
  auto decoded = DecodeBase64(*tok);
  if (!decoded) return std::unexpected(Failure{.check = Check::kBase64, .cause = decoded.error()});
  auto ev = ParseEvent(*decoded);
  if (!ev) return std::unexpected(Failure{.check = Check::kEventJSON, .cause = ev.error()});
  // An event of another kind is not an HTTP authorization, however it is
  // tagged: a signed note must not open an endpoint.
  if (ev->kind != kKindHTTPAuth)
    return std::unexpected(Failure{.check = Check::kKind, .kind = ev->kind});
  if (!VerifySignature(*ev)) return fail(Check::kSignature);

  if (auto f = checkURL(*ev, request.url, rules.url)) return std::unexpected(std::move(*f));
  if (rules.checkMethod && !methodSigned(*ev, request.method)) return fail(Check::kMethod);
  const bool payloadOK = payloadSigned(*ev, request.body, rules.payload);
  if (rules.payloadBeforeAge && !payloadOK) return fail(Check::kPayload);
  if (auto age = checkAge(*ev, now)) return fail(*age);
  if (!payloadOK) return fail(Check::kPayload);
  return ev->pubkey;
}

}  // namespace nostr::http_auth

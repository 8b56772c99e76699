#include "nostr/client_auth.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <optional>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "nostr/kinds.hpp"
#include "nostr/tags.hpp"

namespace nostr {
namespace {

struct ComparableURL {
  std::string text;  // the normalised text
  std::string scheme, hostPort, path;
};

// One trailing "/" removed, everything lowercased, then parsed.
std::optional<ComparableURL> normalizeForComparison(std::string_view raw) {
  std::string s = base::ToLowerASCII(raw);
  if (!s.empty() && s.back() == '/') s.pop_back();
  auto parsed = boost::urls::parse_uri_reference(s);
  if (!parsed) return std::nullopt;
  ComparableURL u;
  u.scheme = std::string(parsed->scheme());
  u.hostPort = std::string(parsed->encoded_host_and_port());
  u.path = std::string(parsed->encoded_path());
  u.text = std::move(s);
  return u;
}

}  // namespace

base::Result<PubKey> ValidateAuthEvent(const Event& event, std::string_view challenge,
                                       std::string_view relayURL, Timestamp now) {
  if (event.kind != KindClientAuthentication)
    return base::Fail(fmt::format("wanted kind {}, got {}", KindClientAuthentication, event.kind));

  if (FindWithValue(event.tags, "challenge", challenge).empty()) {
    const Tag& first = Find(event.tags, "challenge");
    if (!first.empty())
      return base::Fail(fmt::format("expected challenge '{}', got '{}'", challenge, first[1]));
    return base::Fail("missing challenge");
  }

  auto expected = normalizeForComparison(relayURL);
  if (!expected) return base::Fail("server has misconfigured relay url");

  const Tag& relayTag = Find(event.tags, "relay");
  if (relayTag.empty()) return base::Fail("missing 'relay' tag");
  auto found = normalizeForComparison(relayTag[1]);
  if (!found) return base::Fail(fmt::format("invalid 'relay' tag '{}'", relayTag[1]));

  if (expected->scheme != found->scheme || expected->hostPort != found->hostPort ||
      expected->path != found->path)
    return base::Fail(
        fmt::format("expected relay URL '{}', got '{}'", expected->text, found->text));

  if (event.createdAt > now + kAuthWindow) return base::Fail("auth event too much in the future");
  if (event.createdAt < now - kAuthWindow) return base::Fail("auth event too much in the past");

  if (!VerifySignature(event)) return base::Fail("invalid signature");
  return event.pubkey;
}

}  // namespace nostr

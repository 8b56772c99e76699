#include "nostr/blossom/authorization.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "nostr/kinds.hpp"

namespace nostr::blossom {
namespace {

constexpr std::string_view kScheme = "Nostr ";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Standard Base64 with padding, and the URL-safe form that Blossom clients
// send (its alphabet, padding left off). Nothing else: no white space, "="
// only as the last one or two characters of a whole group of four, no
// dangling single character.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.ends_with("==")) {
    if (text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(2);
  } else if (text.ends_with("=")) {
    if (text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over from a partial group must be zero, so that one token
  // has one decoding.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

base::Result<std::optional<Event>> ReadAuthorization(std::string_view header, Timestamp now) {
  if (header.size() <= 5 || !header.starts_with(kScheme)) return std::optional<Event>();
  auto json = decodeBase64(header.substr(kScheme.size()));
  if (!json) return base::Fail("invalid base64 token");
  Event evt;
  if (!UnmarshalJSON(evt, *json)) return base::Fail("broken event");
  if (evt.kind != KindBlobs || !CheckID(evt)) return base::Fail("invalid event");
  if (!VerifySignature(evt)) return base::Fail("invalid signature");
  const Tag* expiration = nullptr;
  for (const Tag& tag : evt.tags) {
    if (tag.size() >= 2 && tag[0] == "expiration") {
      expiration = &tag;
      break;
    }
  }
  if (!expiration) return base::Fail("missing \"expiration\" tag");
  int64_t until = 0;
  const std::string& v = (*expiration)[1];
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), until);
  if (ec != std::errc() || end != v.data() + v.size()) until = 0;
  if (until < now) return base::Fail("event expired");
  return std::optional<Event>(std::move(evt));
}

bool HasTag(const Event& auth, std::string_view name, std::string_view value) {
  for (const Tag& tag : auth.tags)
    if (tag.size() >= 2 && tag[0] == name && tag[1] == value) return true;
  return false;
}

}  // namespace nostr::blossom

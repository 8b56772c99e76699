#include "nostr/nipb0/blossom/authorization.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "nostr/kinds.hpp"

namespace nostr::nipb0::blossom {
namespace {

constexpr std::string_view kScheme = "Nostr ";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, strictly: whole groups of four, "=" only
// in the last group's last one or two places, no other bytes.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a letter after "="
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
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

}  // namespace nostr::nipb0::blossom

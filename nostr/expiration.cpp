#include "nostr/expiration.hpp"

#include <charconv>
#include <string_view>

#include "nostr/tags.hpp"

namespace nostr {

Timestamp GetExpiration(const Tags& tags) {
  const Tag& tag = Find(tags, "expiration");
  if (tag.empty()) return -1;
  std::string_view v = tag[1];
  // from_chars takes a "-" but no "+"; after a "+" a digit must follow.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return -1;
  }
  Timestamp ts = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ts);
  if (ec != std::errc() || end != v.data() + v.size()) return -1;
  return ts;
}

bool IsExpired(const Tags& tags, Timestamp now) {
  const Timestamp exp = GetExpiration(tags);
  return exp != -1 && exp <= now;
}

}  // namespace nostr

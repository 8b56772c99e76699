/*
 * Maps kind numbers to names with a binary search over a table built at compile time from the
 * macro list. The build fails if the list is out of order, since the search depends on it.
 */
#include "nostr/kinds.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace nostr {

namespace {

#define NOSTR_KIND_ROW(name, num) NamedKind{num, #name},
constexpr NamedKind kNamedKinds[] = {NOSTR_NAMED_KINDS(NOSTR_KIND_ROW)};
#undef NOSTR_KIND_ROW

constexpr bool ascending() {
  // Equal neighbours fail as well, so no kind can have two names.
  for (size_t i = 1; i < std::size(kNamedKinds); ++i)
    if (kNamedKinds[i - 1].kind >= kNamedKinds[i].kind) return false;
  return true;
}
static_assert(ascending(), "the named kinds must be listed in ascending order for Name()");

}  // namespace

std::span<const NamedKind> NamedKinds() { return kNamedKinds; }

std::string_view Name(Kind k) {
  auto it = std::lower_bound(std::begin(kNamedKinds), std::end(kNamedKinds), k,
                             [](const NamedKind& row, Kind want) { return row.kind < want; });
  // The search returns the first row not below the kind, which for an unlisted kind is the next
  // larger row or the end.
  if (it == std::end(kNamedKinds) || it->kind != k) return "unknown";
  return it->name;
}

std::string String(Kind k) { return fmt::format("kind::{}<{}>", Name(k), k); }

}  // namespace nostr

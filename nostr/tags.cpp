/*
 * Scans an event's tags in stored order, keeping no index between calls. The lookups that need a
 * value share one predicate that demands at least two elements, so they can read element 1 without
 * checking again.
 */
#include "nostr/tags.hpp"

#include <algorithm>
#include <cstring>

namespace nostr {

namespace {

// A miss returns a reference to this object, so it must outlive every call; callers recognise a
// miss by empty().
const Tag kNoTag;

// Names are mostly one letter and values mostly hex, so a differing length or
// first byte settles nearly every comparison without a call into memcmp.
inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal, and returning here keeps a[0] below from indexing an empty view.
  if (a.empty()) return true;
  return a[0] == b[0] && std::memcmp(a.data() + 1, b.data() + 1, a.size() - 1) == 0;
}

inline bool named(const Tag& tag, std::string_view key) {
  return tag.size() >= 2 && same(tag[0], key);
}

template <class Values>
bool containsAny(const Tags& tags, std::string_view name, const Values& values) {
  for (const Tag& tag : tags) {
    if (!named(tag, name)) continue;
    std::string_view v = tag[1];
    for (const auto& want : values)
      if (same(v, want)) return true;
  }
  return false;
}

}  // namespace

const Tag& Find(const Tags& tags, std::string_view key) {
  for (const Tag& tag : tags)
    if (named(tag, key)) return tag;
  return kNoTag;
}

const Tag& FindWithValue(const Tags& tags, std::string_view key, std::string_view value) {
  for (const Tag& tag : tags)
    if (named(tag, key) && same(tag[1], value)) return tag;
  return kNoTag;
}

std::string_view GetD(const Tags& tags) {
  const Tag& tag = Find(tags, "d");
  // Find returns either the empty tag or one with two or more elements, so empty() is the only
  // check tag[1] needs.
  return tag.empty() ? std::string_view() : std::string_view(tag[1]);
}

bool Has(const Tags& tags, std::string_view key) {
  return std::any_of(tags.begin(), tags.end(),
                     [&](const Tag& tag) { return !tag.empty() && tag[0] == key; });
}

bool ContainsAny(const Tags& tags, std::string_view name, std::span<const std::string> values) {
  return containsAny(tags, name, values);
}

bool ContainsAny(const Tags& tags, std::string_view name,
                 std::initializer_list<std::string_view> values) {
  return containsAny(tags, name, values);
}

}  // namespace nostr

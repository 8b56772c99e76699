#include "nostr/tags.hpp"

#include <algorithm>

namespace nostr {

namespace {

const Tag kNoTag;

bool named(const Tag& tag, std::string_view key) { return tag.size() >= 2 && tag[0] == key; }

template <class Values>
bool containsAny(const Tags& tags, std::string_view name, const Values& values) {
  for (const Tag& tag : tags) {
    if (!named(tag, name)) continue;
    const std::string& v = tag[1];
    for (const auto& want : values)
      if (v == want) return true;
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
    if (named(tag, key) && tag[1] == value) return tag;
  return kNoTag;
}

std::string_view GetD(const Tags& tags) {
  const Tag& tag = Find(tags, "d");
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

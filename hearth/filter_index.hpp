#pragma once
// The live filters of one relay, filed so that an event reaches the filters
// that may match it without reading the others.
//
// A filter is filed under one of its conditions, the first it has of: its
// ids, its authors, the values of its first tag condition (by tag name),
// its kinds; a filter with none of these is filed under "every event". An
// event looks up its id, its author, each of its tags and its kind, plus
// "every event", and matches the filters found there in full. A filter
// whose filing condition lists nothing matches no event and is filed
// nowhere.
//
// Entries are shared pointers to an Entry with a `filter` (nostr::Filter),
// a `seq` (uint64_t, increasing with each entry added, never reused) and a
// `mutable bool removed` the index sets. A bucket keeps its entries in the
// order they were added, and what Collect returns is in that order too. A
// removed entry may stay referenced until its bucket is compacted.
//
// Not thread-safe: the owner serialises every call.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"

namespace hearth {

namespace filter_index {

// Keys named in a client's filter are the client's choice, so their hash
// mixes all 32 bytes with a seed drawn at start: no one can aim many keys
// at one bucket.
size_t HashKeyBytes(const uint8_t* bytes) noexcept;

struct KeyHash {
  template <class M>
  size_t operator()(const nostr::Bytes32<M>& v) const noexcept {
    return HashKeyBytes(v.bytes.data());
  }
};

template <class Ptr>
using TextMap = std::unordered_map<std::string, Ptr, base::TextHash, std::equal_to<>>;

}  // namespace filter_index

template <class Entry>
class FilterIndex {
 public:
  using Ptr = std::shared_ptr<const Entry>;

  void Add(const Ptr& entry) {
    auto file = [&](Bucket& b) {
      // A value listed twice finds its bucket ending with this entry.
      if (!b.entries.empty() && b.entries.back() == entry) return;
      b.entries.push_back(entry);
      ++b.live;
    };
    if (!places<true>(entry->filter, [&](auto& map, const auto& key) { file(map[key]); }))
      file(any_);
  }

  // Takes `entry` out; it must have been added and not removed since.
  void Remove(const Entry& entry) {
    entry.removed = true;
    // Returns whether the bucket is left empty.
    auto drop = [&](Bucket& b) {
      if (b.lastRemoved == entry.seq) return false;  // a value listed twice
      b.lastRemoved = entry.seq;
      if (--b.live == 0) return true;
      // A small bucket lets go at once; a large one keeps removed entries
      // (skipped when matching) until they are as many as the rest, so
      // that each removal costs O(1) on average and the order holds.
      if (b.entries.size() <= kEraseAtOnce || b.entries.size() > 2 * b.live)
        std::erase_if(b.entries, [](const Ptr& p) { return p->removed; });
      return false;
    };
    if (!places<false>(entry.filter, [&](auto& map, const auto& key) {
          auto it = map.find(key);
          if (it != map.end() && drop(it->second)) map.erase(it);
        })) {
      if (drop(any_)) any_ = Bucket{};
    }
  }

  // Appends to `out` every entry whose filter matches `event`, once each,
  // in the order they were added.
  void Collect(const nostr::Event& event, std::vector<Ptr>& out) const {
    const size_t start = out.size();
    int runs = 0;
    auto take = [&](const Bucket* b) {
      if (!b) return;
      // Nearly every entry of a large bucket matches: a bucket by kind or
      // of every event holds the filters with no narrower condition.
      out.reserve(out.size() + b->live);
      const size_t before = out.size();
      for (const Ptr& p : b->entries)
        if (!p->removed && nostr::Matches(p->filter, event)) out.push_back(p);
      if (out.size() > before) ++runs;
    };
    take(find(byID_, event.id));
    take(find(byAuthor_, event.pubkey));
    for (const nostr::Tag& tag : event.tags) {
      if (tag.size() < 2) continue;
      auto name = byTag_.find(std::string_view(tag[0]));
      if (name == byTag_.end()) continue;
      auto value = name->second.find(std::string_view(tag[1]));
      if (value != name->second.end()) take(&value->second);
    }
    take(find(byKind_, event.kind));
    take(&any_);
    // Each bucket is in order; entries from several are merged, and an
    // entry that two of the event's tags found is kept once.
    if (runs > 1) {
      auto first = out.begin() + static_cast<std::ptrdiff_t>(start);
      std::sort(first, out.end(), [](const Ptr& a, const Ptr& b) { return a->seq < b->seq; });
      out.erase(std::unique(first, out.end()), out.end());
    }
  }

  // Whether nothing is filed (TEST).
  bool TEST_Empty() const {
    return any_.entries.empty() && byID_.empty() && byAuthor_.empty() && byTag_.empty() &&
           byKind_.empty();
  }

 private:
  static constexpr size_t kEraseAtOnce = 32;

  struct Bucket {
    std::vector<Ptr> entries;           // in the order added; removed ones among them
    size_t live = 0;                    // entries not removed
    uint64_t lastRemoved = UINT64_MAX;  // seq of the entry removed last
  };

  template <class Map, class Key>
  static const Bucket* find(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  // Calls fn(map, key) for each place `f` is filed in (each listed value of
  // its filing condition), and says whether it has such a condition: false
  // means it is filed under every event. With kMake, a missing map of tag
  // values is made; without, the map is dropped once it is empty.
  template <bool kMake, class Fn>
  bool places(const nostr::Filter& f, Fn&& fn) {
    auto each = [&](auto& map, const auto& values) {
      for (const auto& v : values) fn(map, v);
    };
    if (f.ids) {
      each(byID_, *f.ids);
    } else if (f.authors) {
      each(byAuthor_, *f.authors);
    } else if (!f.tags.empty()) {
      const auto& [name, values] = *f.tags.begin();
      auto it = byTag_.find(std::string_view(name));
      if (it == byTag_.end()) {
        if (!kMake || values.empty()) return true;
        it = byTag_.emplace(name, filter_index::TextMap<Bucket>{}).first;
      }
      each(it->second, values);
      if (!kMake && it->second.empty()) byTag_.erase(it);
    } else if (f.kinds) {
      each(byKind_, *f.kinds);
    } else {
      return false;
    }
    return true;
  }

  std::unordered_map<nostr::ID, Bucket, filter_index::KeyHash> byID_;
  std::unordered_map<nostr::PubKey, Bucket, filter_index::KeyHash> byAuthor_;
  filter_index::TextMap<filter_index::TextMap<Bucket>> byTag_;
  std::unordered_map<nostr::Kind, Bucket> byKind_;
  Bucket any_;
};

}  // namespace hearth

#pragma once
// Lookups over an event's tags. A tag "matches" a key when its element 0 is
// that key, compared byte for byte. Find, FindAll, FindWithValue, GetD and
// ContainsAny only consider tags with at least a name and a value; Has also
// counts a tag made of the name alone.
//
// Results refer into the tags they were taken from and live as long as they.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "nostr/types.hpp"

namespace nostr {

// The first tag [key, value, ...]; an empty tag when there is none.
const Tag& Find(const Tags& tags, std::string_view key);

// The first tag [key, value, ...] whose value equals `value`; an empty tag
// when there is none.
const Tag& FindWithValue(const Tags& tags, std::string_view key, std::string_view value);

// Element 1 of the first ["d", value, ...] tag; empty when there is none.
std::string_view GetD(const Tags& tags);

// True when some tag, possibly just [key], is named key.
bool Has(const Tags& tags, std::string_view key);

// True when some tag [name, v, ...] has v among `values`; false for no values.
bool ContainsAny(const Tags& tags, std::string_view name, std::span<const std::string> values);
bool ContainsAny(const Tags& tags, std::string_view name,
                 std::initializer_list<std::string_view> values);

// Every tag [key, value, ...] in order, pulled one at a time as the consumer
// iterates; nothing is collected up front, and stopping early costs nothing.
// Holds references to `tags` and to the key text.
class TagsNamed {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Tag;
    using difference_type = std::ptrdiff_t;
    using pointer = const Tag*;
    using reference = const Tag&;

    iterator() = default;
    reference operator*() const { return *pos_; }
    pointer operator->() const { return pos_; }
    iterator& operator++() {
      ++pos_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.pos_ == b.pos_; }

   private:
    friend class TagsNamed;
    iterator(const Tag* pos, const Tag* end, std::string_view key)
        : pos_(pos), end_(end), key_(key) {
      skip();
    }
    void skip() {
      while (pos_ != end_ && !(pos_->size() >= 2 && (*pos_)[0] == key_)) ++pos_;
    }
    const Tag* pos_ = nullptr;
    const Tag* end_ = nullptr;
    std::string_view key_;
  };

  TagsNamed(const Tags& tags, std::string_view key) : tags_(&tags), key_(key) {}
  iterator begin() const {
    const Tag* b = tags_->data();
    return iterator(b, b + tags_->size(), key_);
  }
  iterator end() const {
    const Tag* e = tags_->data() + tags_->size();
    return iterator(e, e, key_);
  }

 private:
  const Tags* tags_;
  std::string_view key_;
};

inline TagsNamed FindAll(const Tags& tags, std::string_view key) { return TagsNamed(tags, key); }
// The sequence refers to the tags, so it cannot be taken from a temporary.
TagsNamed FindAll(const Tags&& tags, std::string_view key) = delete;

}  // namespace nostr

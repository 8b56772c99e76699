#pragma once
// Events shaped like the load generator's publish: kind 1, about 300
// bytes of words, 3 to 6 tags (an "e" from a pool of ids, a "p", a "t",
// and up to three more "e", "p" or "subject"), 32 authors, times spread
// over the week before a fixed moment. The same seed gives the same
// events. Ids are real; signatures are random bytes (the benches store
// without verifying).

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace bench {

inline constexpr nostr::Timestamp kShapesNow = 1'760'000'000;
inline constexpr int kShapesAuthors = 32;

class PublishShapes {
 public:
  // `tagPool`: the ids "e" tags draw from; `topics`: the "t" values.
  explicit PublishShapes(uint64_t seed, size_t tagPool = 2000, int topics = 50)
      : rng_(seed), topics_(topics) {
    for (int i = 1; i <= kShapesAuthors; ++i) {
      nostr::SecretKey sk;
      sk.bytes[31] = static_cast<uint8_t>(i);
      authors_.push_back(nostr::GetPublicKey(sk));
    }
    for (size_t i = 0; i < tagPool; ++i) pool_.push_back(randomHex());
  }

  nostr::Event Next() {
    nostr::Event ev;
    ev.kind = 1;
    ev.pubkey = authors_[rng_() % kShapesAuthors];
    ev.createdAt = kShapesNow - static_cast<nostr::Timestamp>(rng_() % (7 * 86400));
    ev.tags.push_back({"e", pool_[rng_() % pool_.size()]});
    ev.tags.push_back({"p", randomHex()});
    ev.tags.push_back({"t", "topic" + std::to_string(rng_() % topics_)});
    const int more = static_cast<int>(rng_() % 4);
    for (int i = 0; i < more; ++i) {
      switch (rng_() % 3) {
        case 0:
          ev.tags.push_back({"e", pool_[rng_() % pool_.size()]});
          break;
        case 1:
          ev.tags.push_back({"p", randomHex()});
          break;
        default:
          ev.tags.push_back({"subject", "about " + std::to_string(rng_() % 1000)});
      }
    }
    static const char* words[] = {"relay", "note", "garden", "seed", "swap", "photo",
                                  "club",  "meet", "today",  "plan", "kind", "event"};
    ev.content = "perf " + std::to_string(count_++);
    while (ev.content.size() < 300) {
      ev.content += ' ';
      ev.content += words[rng_() % 12];
    }
    ev.id = nostr::GetID(ev);
    for (auto& b : ev.sig) b = static_cast<uint8_t>(rng_());
    return ev;
  }

 private:
  std::string randomHex() {
    std::array<uint8_t, 32> b;
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return nostr::HexEncodeToString(b);
  }

  std::mt19937_64 rng_;
  const int topics_;
  std::vector<nostr::PubKey> authors_;
  std::vector<std::string> pool_;
  uint64_t count_ = 0;
};

}  // namespace bench

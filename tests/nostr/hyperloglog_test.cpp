#include <gtest/gtest.h>

#include <cmath>

#include "nostr/hyperloglog.hpp"

namespace nostr::hyperloglog {
namespace {

Filter countFilter(std::vector<Kind> kinds, std::string letter, std::string value) {
  Filter f;
  f.kinds = std::move(kinds);
  f.tags[letter] = {std::move(value)};
  return f;
}

TEST(HyperLogLogOffset, Table) {
  const std::string a32 = std::string(32, '0') + "a" + std::string(31, '0');
  const std::string upper = std::string(32, '0') + "A" + std::string(31, '0');
  struct Case {
    const char* name;
    Filter filter;
    int offset;
  };
  std::vector<Case> cases;
  cases.push_back({"followers", countFilter({3}, "p", a32), 18});
  {
    Filter f = countFilter({3}, "p", a32);
    f.limit = 10;
    cases.push_back({"a limit does not matter", f, 18});
  }
  {
    Filter f = countFilter({3}, "p", a32);
    f.authors = std::vector<PubKey>{};
    cases.push_back({"authors list", f, -1});
  }
  cases.push_back({"two kinds", countFilter({3, 7}, "p", a32), -1});
  {
    Filter f = countFilter({3}, "p", a32);
    f.tags["e"] = {a32};
    cases.push_back({"two letters", f, -1});
  }
  cases.push_back({"reactions", countFilter({7}, "e", std::string(64, 'f')), 23});
  cases.push_back({"comments", countFilter({1111}, "E", std::string(64, '0')), 8});
  cases.push_back({"kind 7 with p", countFilter({7}, "p", a32), -1});
  cases.push_back({"upper-case hex", countFilter({3}, "p", upper), -1});
  {
    Filter f = countFilter({3}, "p", a32);
    f.since = 5;
    cases.push_back({"since", f, -1});
  }
  for (const auto& c : cases)
    EXPECT_EQ(HyperLogLogEventPubkeyOffsetForFilter(c.filter), c.offset) << c.name;
}

TEST(HyperLogLog, Estimates) {
  HyperLogLog h(8);
  EXPECT_EQ(h.Count(), 0u);

  std::array<uint8_t, 256> one{};
  one[17] = 3;
  h.SetRegisters(one);
  EXPECT_EQ(h.Count(), 1u);

  std::array<uint8_t, 256> ones;
  ones.fill(1);
  h.SetRegisters(ones);
  EXPECT_EQ(h.Count(), 367u);
}

TEST(HyperLogLog, AddUsesTheBytesAtTheOffset) {
  HyperLogLog h(8);
  PubKey pk;
  pk.bytes[8] = 0x2a;  // index; the 56 bits after it are zero
  h.Add(pk);
  EXPECT_EQ(h.GetRegisters()[0x2a], 57);

  PubKey pk2;
  pk2.bytes[8] = 0x2a;
  pk2.bytes[9] = 0x10;  // 0001 0000: three leading zeros, rank 4
  HyperLogLog h2(8);
  h2.Add(pk2);
  EXPECT_EQ(h2.GetRegisters()[0x2a], 4);
}

TEST(HyperLogLog, MergeIsIdempotent) {
  HyperLogLog a(10), b(10);
  for (int i = 0; i < 50; ++i) {
    PubKey pk;
    for (auto& x : pk.bytes) x = static_cast<uint8_t>(i * 37 + (&x - pk.bytes.data()) * 11);
    a.Add(pk);
  }
  b.Merge(a);
  EXPECT_EQ(b.GetRegisters(), a.GetRegisters());
  b.Merge(a);
  EXPECT_EQ(b.GetRegisters(), a.GetRegisters());
}

}  // namespace
}  // namespace nostr::hyperloglog

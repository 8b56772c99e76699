#include "nostr/negentropy/negentropy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "nostr/hex.hpp"
#include "nostr/negentropy/encoding.hpp"

namespace nostr::negentropy {
namespace {

ID idOf(uint8_t fill) {
  ID id;
  id.bytes.fill(fill);
  return id;
}

std::string hex(std::span<const uint8_t> bytes) { return HexEncodeToString(bytes); }
std::string hex(const std::string& bytes) {
  return hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// One range of a message. bound is its exclusive upper end; the lower end is the previous range's
// bound, so ranges make sense only in order.
struct Range {
  Bound bound;
  uint64_t mode;
  std::vector<ID> ids;    // IdList
  FingerprintBytes fp{};  // Fingerprint
};

// Reads a well-formed message back into its ranges.
std::vector<Range> parse(const std::string& message) {
  auto bytes = HexDecodeString(message);
  EXPECT_TRUE(bytes.has_value());
  Reader in(*bytes);
  EXPECT_EQ(*in.Byte(), kProtocolVersion);
  std::vector<Range> out;
  // Timestamps are sent as differences from the previous bound, so this must carry over from range
  // to range.
  Timestamp last = 0;
  while (!in.Empty()) {
    // Braces evaluate their elements left to right, which this relies on: the bound comes before
    // the mode in the bytes.
    Range r{*in.ReadBound(last), *in.Varint(), {}, {}};
    if (r.mode == 1) {
      EXPECT_TRUE(in.Bytes(r.fp).has_value());
    }
    if (r.mode == 2) {
      r.ids.resize(*in.Varint());
      for (ID& id : r.ids) EXPECT_TRUE(in.Bytes(id.bytes).has_value());
    }
    out.push_back(r);
  }
  return out;
}

TEST(Negentropy, SmallExchanges) {
  Vector empty;
  empty.Seal();
  Negentropy client(empty, 0);
  // Byte by byte: version 61, timestamp 00 for infinity, prefix length 00, mode 02 for an id list,
  // count 00.
  EXPECT_EQ(client.Start(), "6100000200");

  struct Case {
    std::string_view message, reply;
  };
  const Case cases[] = {
      {"6100000200", "6100000200"}, {"61", "61"}, {"62", "61"}, {"6200000200", "61"},
      {"61000001ab", "6100000200"},  // a fingerprint cut short counts as zero-filled
  };
  for (const Case& c : cases) {
    Negentropy server(empty, kRelayFrameSizeLimit);
    auto got = server.Reconcile(c.message);
    ASSERT_TRUE(got.has_value()) << c.message << ": " << got.error().Text();
    EXPECT_EQ(*got, c.reply) << c.message;
  }
  // A server answers another version with its own version byte, but a client that has called Start
  // reports an error; 0x62 is 98.
  auto refused = client.Reconcile("62", nullptr, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "unsupported negentropy protocol version 98");
}

TEST(Negentropy, RefusedMessages) {
  const std::string id(64, 'a');
  struct Case {
    std::string message, error;
  };
  // A finite timestamp is sent as the difference plus one, since 0 means infinity: in the last
  // case 0b gives 10, and the next 01 gives a difference of 0, so 10 again. Modes are varints too,
  // so 80808003 is 3 with leading zero groups. The huge id count must fail at the first missing
  // id; sizing a list by it beforehand would fail differently.
  const Case cases[] = {
      {"", "failed to read pv: EOF"},
      {"610", "hex string has odd length"},
      {"6105", "failed to decode bound: failed to decode bound length: EOF"},
      {"6181", "failed to decode bound: failed to decode bound timestamp: EOF"},
      {"610001", "failed to decode bound: failed to read bound id: EOF"},
      {"610021", "failed to decode bound: bound prefix of 33 bytes is longer than 32"},
      {"61ffffffffffffffffff7f00",
       "failed to decode bound: failed to decode bound timestamp: varint overflows 64 bits"},
      // 2^63 + 1: a delta past the largest timestamp.
      {"6181808080808080808001",
       "failed to decode bound: failed to decode bound timestamp: timestamp overflows 64 bits"},
      {"610000", "failed to decode mode: EOF"},
      {"61000001", "failed to read fingerprint: EOF"},
      {"61000002", "failed to decode number of ids: EOF"},
      {"6100000202" + id, "failed to read id (#1/2) in list: EOF"},
      {"6100000281808080808080808001", "failed to read id (#0/9223372036854775809) in list: EOF"},
      {"61000003", "unexpected mode 3"},
      {"61000080808003", "unexpected mode 3"},
      // Timestamp 10 with prefix 05, then timestamp 10 with none: a step back.
      {"610b010500"
       "010000",
       "bounds out of order: Bound<10:> after Bound<10:05>"},
  };
  Vector items;
  for (uint8_t i = 0; i < 40; ++i) items.Insert(i, idOf(i));
  items.Seal();
  for (const Case& c : cases) {
    Negentropy server(items, kRelayFrameSizeLimit);
    auto got = server.Reconcile(c.message);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().Text(), c.error) << c.message;
  }
}

TEST(Negentropy, Varints) {
  struct Case {
    uint64_t value;
    std::string_view bytes;
  };
  // Base 128, most significant group first, with the high bit set on all bytes but the last: 128
  // is 1 * 128 + 0, hence 81 00. UINT64_MAX takes ten bytes, the first carrying a single bit.
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "8100"},
      {16384, "818000"},
      {uint64_t{1} << 63, "81808080808080808000"},
      {UINT64_MAX, "81ffffffffffffffff7f"},
  };
  for (const Case& c : cases) {
    std::string out;
    WriteVarint(out, c.value);
    EXPECT_EQ(hex(out), c.bytes);
    Reader in(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    EXPECT_EQ(*in.Varint(), c.value);
    EXPECT_TRUE(in.Empty());
  }
}

TEST(Negentropy, Fingerprints) {
  Vector v;
  v.Seal();
  EXPECT_EQ(hex(v.Fingerprint(0, 0)), "7f9c9e31ac8256ca2f258583df262dbc");

  // The sum is a 256-bit little-endian number that wraps: all FF plus 1 gives zero, and all FF
  // plus all FF gives 2^256 - 2, whose lowest byte, stored first, is FE.
  std::array<uint8_t, 32> ones, one{1}, fe;
  ones.fill(0xFF);
  fe.fill(0xFF);
  fe[0] = 0xFE;
  Accumulator acc;
  acc.AddBytes(ones);
  acc.AddBytes(one);
  EXPECT_EQ(hex(std::span(acc.Buf).first(32)), std::string(64, '0'));
  acc.Reset();
  acc.AddBytes(ones);
  Accumulator other;
  other.AddBytes(ones);
  acc.AddAccumulator(other);
  EXPECT_EQ(hex(std::span(acc.Buf).first(32)), hex(fe));
}

// A fingerprint is that of the ids' plain sum for every range, whether it
// is summed directly or from the sums kept at sealing: short and long
// ranges, ranges on and beside the stored sums' steps, ids near 2^256 that
// carry and borrow through every word.
TEST(Negentropy, FingerprintsOfEveryRangeAreThoseOfTheSum) {
  std::mt19937_64 rng(5);
  Vector v;
  constexpr size_t kItems = 700;
  for (size_t i = 0; i < kItems; ++i) {
    ID id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(i % 3 == 0 ? 0xFF : rng());
    if (i % 5 == 0) id.bytes.fill(0);
    v.Insert(static_cast<Timestamp>(rng() % 50), id);
  }
  v.Seal();
  std::vector<std::pair<size_t, size_t>> ranges = {
      {0, 0},   {0, 1},     {0, 63},    {0, 64},    {0, 65},   {0, 128},
      {1, 129}, {63, 65},   {63, 129},  {64, 128},  {64, 700}, {65, 700},
      {0, 700}, {699, 700}, {127, 640}, {128, 639}, {700, 700}};
  for (int i = 0; i < 200; ++i) {
    const size_t a = rng() % (kItems + 1), b = rng() % (kItems + 1);
    ranges.emplace_back(std::min(a, b), std::max(a, b));
  }
  for (auto [begin, end] : ranges) {
    Accumulator plain;
    for (size_t i = begin; i < end; ++i) plain.AddBytes(v.Items()[i].id.bytes);
    EXPECT_EQ(hex(v.Fingerprint(begin, end)), hex(plain.GetFingerprint(end - begin)))
        << "[" << begin << ", " << end << ")";
  }

  // Subtraction undoes addition, modulo 2^256: 0 - 1 is all ones.
  std::array<uint8_t, 32> one{1};
  Accumulator zero, minusOne;
  minusOne.AddBytes(one);
  zero.SubtractAccumulator(minusOne);
  EXPECT_EQ(hex(std::span(zero.Buf).first(32)), std::string(64, 'f'));
  Accumulator x, y;
  for (int i = 0; i < 4; ++i) {
    std::array<uint8_t, 32> bytes;
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    (i % 2 == 0 ? x : y).AddBytes(bytes);
  }
  Accumulator sum = x;
  sum.AddAccumulator(y);
  sum.SubtractAccumulator(y);
  EXPECT_EQ(hex(std::span(sum.Buf).first(32)), hex(std::span(x.Buf).first(32)));
}

// Items come out in order however they went in: in order, newest first,
// or mixed.
TEST(Negentropy, SealingOrdersTheItems) {
  std::vector<Item> sorted;
  for (uint8_t i = 0; i < 6; ++i) sorted.push_back({static_cast<Timestamp>(10 + i / 2), idOf(i)});
  std::vector<Item> reversed(sorted.rbegin(), sorted.rend());
  std::vector<Item> mixed = {sorted[3], sorted[0], sorted[5], sorted[1], sorted[4], sorted[2]};
  for (const std::vector<Item>* in : {&sorted, &reversed, &mixed}) {
    Vector v;
    for (const Item& it : *in) v.Insert(it.timestamp, it.id);
    v.Seal();
    EXPECT_EQ(v.Items(), sorted);
  }
}

// Start() of n items with distinct timestamps: the bucket sizes it chose.
TEST(Negentropy, SplitSizes) {
  struct Case {
    size_t items;
    std::vector<size_t> buckets;  // empty: one id list
  };
  // Below 32 items, twice the 16 buckets, the ids are sent outright. 33 is 16 * 2 + 1, and the odd
  // item goes to the first bucket.
  const Case cases[] = {
      {31, {}},
      {32, std::vector<size_t>(16, 2)},
      {33, {3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    Vector v;
    for (size_t i = 0; i < c.items; ++i)
      v.Insert(static_cast<Timestamp>(100 + i), idOf(uint8_t(i)));
    v.Seal();
    Negentropy client(v, 0);
    auto ranges = parse(client.Start());
    if (c.buckets.empty()) {
      ASSERT_EQ(ranges.size(), 1u);
      EXPECT_EQ(ranges[0].mode, 2u);
      EXPECT_EQ(ranges[0].ids.size(), c.items);
      continue;
    }
    ASSERT_EQ(ranges.size(), 16u);
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(ranges[i].mode, 1u);
      EXPECT_EQ(ranges[i].fp, v.Fingerprint(at, at + c.buckets[i])) << c.items << " bucket " << i;
      at += c.buckets[i];
      // at is already past this bucket, so the bound is the first item of the next one: with 33
      // items the first bucket holds 100 to 102 and ends at 103. Distinct timestamps need no id
      // prefix.
      const Bound want = i == 15 ? InfiniteBound : Bound{Timestamp(100 + at), 0, {}};
      EXPECT_EQ(ranges[i].bound, want);
    }
  }
}

TEST(Negentropy, BoundPrefixBetweenEqualTimestamps) {
  Vector v;
  for (uint8_t i = 0; i < 32; ++i) {
    ID id = idOf(i);
    // Items 1 and 2 share a timestamp and have ids that first differ in byte 3, 01 against 02, so
    // the bound needs four id bytes to keep item 1 below it and item 2 out of the bucket.
    if (i == 1 || i == 2) id = idOf(9), id.bytes[3] = i;  // the first bucket ends between these
    v.Insert(i == 2 ? 1 : i, id);
  }
  v.Seal();
  Negentropy client(v, 0);
  const Bound cut = parse(client.Start())[0].bound;
  EXPECT_EQ(String(cut), "Bound<1:09090902>");
}

TEST(Negentropy, TextForms) {
  Vector v;
  v.Insert(5, idOf(0xab));
  v.Seal();
  Negentropy n(v, 0);
  EXPECT_EQ(n.String(), "<Negentropy uninitialized with 1 items>");
  n.Start();
  EXPECT_EQ(n.String(), "<Negentropy client with 1 items>");
  Negentropy s(v, 0);
  (void)s.Reconcile("61");
  EXPECT_EQ(s.String(), "<Negentropy server with 1 items>");
  EXPECT_EQ(String(v.Items()[0]), "Item<5:" + hex(idOf(0xab).bytes) + ">");
  EXPECT_EQ(String(InfiniteBound), "Bound<infinite>");
  EXPECT_EQ(String(Mode::Skip), "SKIP");
  EXPECT_EQ(String(Mode::Fingerprint), "FINGERPRINT");
  EXPECT_EQ(String(Mode::IdList), "IDLIST");
  EXPECT_EQ(String(static_cast<Mode>(3)), "<UNKNOWN-ERROR>");
}

TEST(NegentropyDeathTest, ProgrammingErrors) {
  Vector v;
  v.Seal();
  EXPECT_DEATH(v.Seal(), "trying to seal an already sealed vector");
  // A limit of 0 means no limit; any other must be at least 4096, so 4095 is the nearest refused
  // value.
  EXPECT_DEATH(Negentropy(v, 4095), "frameSizeLimit can't be smaller than 4096, was 4095");
}

// Our client against our server over random sets: the ids found are exactly
// the difference.
TEST(Negentropy, ReconcilesRandomSets) {
  struct Case {
    size_t items;
    double different;
    uint64_t serverLimit;
  };
  const Case cases[] = {
      {0, 0, kRelayFrameSizeLimit},
      {1, 0, kRelayFrameSizeLimit},
      {1, 1, kRelayFrameSizeLimit},
      {40, 0.1, kRelayFrameSizeLimit},
      {300, 0.05, 0},
      {10000, 0, kRelayFrameSizeLimit},
      {10000, 0.01, kRelayFrameSizeLimit},
      {10000, 0.1, 4096},
      {100000, 0.1, kRelayFrameSizeLimit},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.items << " items, " << c.different << " different");
    Vector clientItems, serverItems;
    std::set<ID> clientOnly, serverOnly;
    for (size_t i = 0; i < c.items; ++i) {
      ID id;
      for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
      // Few distinct timestamps, so equal timestamps and id prefixes matter.
      Timestamp ts = static_cast<Timestamp>(1700000000 + rng() % (c.items / 4 + 1));
      // One roll decides all three outcomes. With different at 0.1, a roll below 0.05 goes to the
      // client alone, one from 0.05 up to 0.1 to the server alone, and the rest to both.
      double roll = std::uniform_real_distribution<>(0, 1)(rng);
      if (roll < c.different / 2) {
        clientItems.Insert(ts, id), clientOnly.insert(id);
      } else if (roll < c.different) {
        serverItems.Insert(ts, id), serverOnly.insert(id);
      } else {
        clientItems.Insert(ts, id), serverItems.Insert(ts, id);
      }
    }
    clientItems.Seal();
    serverItems.Seal();

    Negentropy client(clientItems, 0), server(serverItems, c.serverLimit);
    std::vector<ID> haves, haveNots;
    std::string message = client.Start();
    int rounds = 0;
    while (!message.empty()) {
      ASSERT_LT(++rounds, 1000);
      auto reply = server.Reconcile(message);
      ASSERT_TRUE(reply.has_value()) << reply.error().Text();
      if (c.serverLimit != 0) {
        // The limit counts bytes, while the reply is hex with two characters per byte.
        EXPECT_LE(reply->size() / 2, c.serverLimit);
      }
      auto next = client.Reconcile(*reply, &haves, &haveNots);
      ASSERT_TRUE(next.has_value()) << next.error().Text();
      message = *next;
    }
    EXPECT_EQ(std::set<ID>(haves.begin(), haves.end()), clientOnly);
    // The set comparison hides repeats; equal sizes show that no id was reported twice, even
    // across rounds.
    EXPECT_EQ(haves.size(), clientOnly.size());
    EXPECT_EQ(std::set<ID>(haveNots.begin(), haveNots.end()), serverOnly);
    EXPECT_EQ(haveNots.size(), serverOnly.size());
  }
}

// A reply cut at the frame limit ends with one range from the last bound it
// wrote to the end, and that range's fingerprint must cover every own item
// in it, the items of the range whose answer was dropped included: a
// client lacking exactly those would otherwise find the rest equal.
TEST(Negentropy, CutReplyFingerprintCoversTheDroppedRange) {
  Vector items;
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < 3000; ++i) {
    ID id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
    items.Insert(static_cast<Timestamp>(1000 + i), id);
  }
  items.Seal();
  // Ranges of 31 items with wrong fingerprints: each is answered with an id
  // list of about 1 KB, so the fourth or so passes the limit.
  std::string msg(1, static_cast<char>(kProtocolVersion));
  Timestamp last = 0;
  // 31 is one below the split threshold, so a mismatch is answered with ids, 31 * 32 = 992 bytes,
  // and not with smaller fingerprints. The highest index used is 60 * 31 = 1860, inside the 3000
  // items.
  for (size_t r = 1; r <= 60; ++r) {
    WriteBound(msg, last, Bound::Of(items.Items()[r * 31]));
    WriteVarint(msg, static_cast<uint64_t>(Mode::Fingerprint));
    msg.append(kFingerprintSize, '\0');
  }
  Negentropy server(items, kMinFrameSizeLimit);
  auto reply = server.Reconcile(
      HexEncodeToString(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();

  // An empty client lacks whatever the server lists, so the size of haveNots counts the items
  // answered before the cut.
  Vector none;
  none.Seal();
  Negentropy client(none, 0);
  (void)client.Start();
  std::vector<ID> haves, haveNots;
  ASSERT_TRUE(client.Reconcile(*reply, &haves, &haveNots).has_value());
  ASSERT_FALSE(haveNots.empty());
  // Fewer than the 1860 items asked about, which proves that the reply was cut.
  ASSERT_LT(haveNots.size(), 60u * 31);
  // The answered ranges cover items [0, n); the closing range the rest.
  const auto fp = items.Fingerprint(haveNots.size(), items.Size());
  EXPECT_EQ(reply->substr(reply->size() - 2 * kFingerprintSize), HexEncodeToString(fp));
}

}  // namespace
}  // namespace nostr::negentropy

/*
 * Checks how a kind number is classified and named. The class follows from the number's range,
 * with 0 and 3 as replaceable exceptions below 10000, while names are checked both through single
 * lookups and against the rows NamedKinds returns. Selected constants are compared with literal
 * numbers, so renumbering one by mistake fails here.
 */
#include "nostr/kinds.hpp"

#include <set>

#include <gtest/gtest.h>

namespace nostr {
namespace {

// The numbers sit on both sides of each range edge: 9999 and 10000, 19999 and 20000, 29999 and
// 30000, 39999 and 40000. At 40000 and 65535 no class applies, so callers can't assume that one of
// the four is true.
TEST(KindsTest, Classes) {
  struct Case {
    Kind kind;
    bool regular, replaceable, ephemeral, addressable;
  } cases[] = {
      {0, false, true, false, false},      {1, true, false, false, false},
      {2, true, false, false, false},      {3, false, true, false, false},
      {4, true, false, false, false},      {9999, true, false, false, false},
      {10000, false, true, false, false},  {19999, false, true, false, false},
      {20000, false, false, true, false},  {29999, false, false, true, false},
      {30000, false, false, false, true},  {39999, false, false, false, true},
      {40000, false, false, false, false}, {65535, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(IsRegular(c.kind), c.regular);
    EXPECT_EQ(IsReplaceable(c.kind), c.replaceable);
    EXPECT_EQ(IsEphemeral(c.kind), c.ephemeral);
    EXPECT_EQ(IsAddressable(c.kind), c.addressable);
  }
}

// A number without a name gives "unknown", but String still carries the number, so 15 and 5000
// stay distinguishable.
TEST(KindsTest, NamesAndStrings) {
  struct Case {
    Kind kind;
    std::string_view name, string;
  } cases[] = {
      {KindProfileMetadata, "ProfileMetadata", "kind::ProfileMetadata<0>"},
      {1, "TextNote", "kind::TextNote<1>"},
      {7, "Reaction", "kind::Reaction<7>"},
      {15, "unknown", "kind::unknown<15>"},
      {5000, "unknown", "kind::unknown<5000>"},
      {KindDeletion, "Deletion", "kind::Deletion<5>"},
      {KindClientAuthentication, "ClientAuthentication", "kind::ClientAuthentication<22242>"},
      {KindAIEmbeddings, "AIEmbeddings", "kind::AIEmbeddings<1987>"},
      {KindNWCWalletInfo, "NWCWalletInfo", "kind::NWCWalletInfo<13194>"},
      {KindSimpleGroupRoles, "SimpleGroupRoles", "kind::SimpleGroupRoles<39003>"},
      {65535, "unknown", "kind::unknown<65535>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Name(c.kind), c.name);
    EXPECT_EQ(String(c.kind), c.string);
  }
}

TEST(KindsTest, NumbersOtherPartsRelyOn) {
  EXPECT_EQ(KindDeletion, 5);
  EXPECT_EQ(KindRepost, 6);
  EXPECT_EQ(KindGenericRepost, 16);
  EXPECT_EQ(KindGiftWrap, 1059);
  EXPECT_EQ(KindZap, 9735);
  EXPECT_EQ(KindSimpleGroupPutUser, 9000);
  EXPECT_EQ(KindSimpleGroupLeaveRequest, 9022);
  EXPECT_EQ(KindClientAuthentication, 22242);
  EXPECT_EQ(KindBlobs, 24242);
  EXPECT_EQ(KindHTTPAuth, 27235);
  EXPECT_EQ(KindApplicationSpecificData, 30078);
  EXPECT_EQ(KindSimpleGroupMetadata, 39000);
}

TEST(KindsTest, TableIsCompleteAndConsistent) {
  auto all = NamedKinds();
  // Adding or removing a named kind means changing this count too.
  EXPECT_EQ(all.size(), 132u);
  std::set<std::string_view> names;
  for (const NamedKind& row : all) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // With names unique, this also catches two rows sharing a number: Name gives one answer per
    // kind, so one of the rows would mismatch.
    EXPECT_EQ(Name(row.kind), row.name);
  }
}

}  // namespace
}  // namespace nostr

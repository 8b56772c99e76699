#include "nostr/http_auth.hpp"

#include <gtest/gtest.h>

namespace nostr::http_auth {
namespace {

TEST(NIP98, Base64DecodesStrictStandardText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
    const char* error;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm9vYg==", "foob", nullptr},
      {"+/+/", "\xfb\xff\xbf", nullptr},
      {"Zg", nullptr, "illegal base64 data at input byte 0"},
      {"Zm9vY", nullptr, "illegal base64 data at input byte 4"},
      {"Zg=a", nullptr, "illegal base64 data at input byte 3"},
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 4"},
      {"Z===", nullptr, "illegal base64 data at input byte 1"},
      {"Zm-v", nullptr, "illegal base64 data at input byte 2"},
      {"Zm9v\n", nullptr, "illegal base64 data at input byte 4"},
      // The bits that padding drops must be zero.
      {"Zh==", nullptr, "illegal base64 data at input byte 1"},
      {"Zm9=", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(EncodeBase64(*got), c.in);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Both bounds are inclusive: 30 seconds old and 60 seconds ahead pass.
TEST(NIP98, AgeBoundsAreThirtySecondsBackAndSixtyAhead) {
  const Timestamp now = 1'800'000'000;
  struct Case {
    Timestamp offset;
    Age want;
  };
  const Case cases[] = {{0, Age::kFresh},    {-30, Age::kFresh}, {-31, Age::kTooOld},
                        {60, Age::kFresh},   {61, Age::kTooNew}, {-100000, Age::kTooOld},
                        {3600, Age::kTooNew}};
  for (const auto& c : cases) {
    Event ev;
    ev.createdAt = now + c.offset;
    EXPECT_EQ(CheckAge(ev, now), c.want) << c.offset;
  }
}

TEST(NIP98, PayloadHashAndTagLookups) {
  EXPECT_EQ(PayloadHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PayloadHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Event ev;
  ev.tags = {{"u"}, {"u", "first"}, {"u", "second"}, {"method", "GET"}};
  EXPECT_EQ(FirstTagValue(ev, "u"), "first");
  EXPECT_EQ(FirstTagValue(ev, "payload"), std::nullopt);
  EXPECT_TRUE(HasTagValue(ev, "u", "second"));
  EXPECT_FALSE(HasTagValue(ev, "method", "get"));
}

}  // namespace
}  // namespace nostr::http_auth

#include "nostr/expiration.hpp"

#include <gtest/gtest.h>

namespace nostr {
namespace {

TEST(Nip40Test, GetExpiration) {
  struct Case {
    Tags tags;
    Timestamp want;
  } cases[] = {
      {{}, -1},
      {{{"expiration"}}, -1},
      {{{"expiration", "100"}}, 100},
      {{{"expiration", "100", "x"}}, 100},
      {{{"expiration"}, {"expiration", "7"}}, 7},
      {{{"expiration", "abc"}, {"expiration", "100"}}, -1},
      {{{"expiration", "+42"}}, 42},
      {{{"expiration", "-42"}}, -42},
      {{{"expiration", "0"}}, 0},
      {{{"expiration", ""}}, -1},
      {{{"expiration", "+"}}, -1},
      {{{"expiration", "-"}}, -1},
      {{{"expiration", "+-1"}}, -1},
      {{{"expiration", "--1"}}, -1},
      {{{"expiration", " 100"}}, -1},
      {{{"expiration", "100 "}}, -1},
      {{{"expiration", "1e3"}}, -1},
      {{{"expiration", "9223372036854775807"}}, 9223372036854775807},
      {{{"expiration", "9223372036854775808"}}, -1},
      {{{"Expiration", "100"}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags.empty() || c.tags[0].size() < 2 ? "" : c.tags[0][1]);
    EXPECT_EQ(GetExpiration(c.tags), c.want);
  }
}

}  // namespace
}  // namespace nostr

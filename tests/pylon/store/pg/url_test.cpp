#include "pylon/store/pg/url.hpp"

#include <gtest/gtest.h>

namespace pylon::pg {
namespace {

TEST(PgUrl, ChecksSchemeAndForm) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"postgresql://user:secret@db.example:5432/pylon?sslmode=require", nullptr},
      {"postgres://localhost/pylon", nullptr},
      {"postgresql:///pylon?host=/run/postgresql", nullptr},
      {"mysql://localhost/pylon", "not a postgresql:// or postgres:// URL"},
      {"localhost:5432", "not a postgresql:// or postgres:// URL"},
      {"", "not a postgresql:// or postgres:// URL"},
      {"postgresql://localhost/pylon?colour=blue", "invalid URI query parameter: \"colour\""},
      {"postgresql://[::1/pylon",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://[::1/pylon\""},
      {"postgresql://localhost/pylon?sslmode",
       "missing key/value separator \"=\" in URI query "
       "parameter: \"sslmode\""},
  };
  for (const auto& c : cases) {
    auto st = CheckUrl(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Text(), c.error) << c.url;
    }
  }
}

TEST(PgUrl, MaskHidesEveryPassword) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"postgresql://user:secret@db.example:5432/pylon",
       "postgresql://user:****@db.example:5432/pylon"},
      {"postgres://user@db.example/pylon", "postgres://user@db.example/pylon"},
      {"postgresql://db.example/pylon?user=u&password=secret&sslmode=require",
       "postgresql://db.example/pylon?user=u&password=****&sslmode=require"},
      {"postgresql://u:a%40b@h/d?password=x", "postgresql://u:****@h/d?password=****"},
      // An "@" in the path is not the end of a user's information.
      {"postgresql://h/d:x@y", "postgresql://h/d:x@y"},
      {"postgresql://u:@h/d", "postgresql://u:****@h/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrl(c.url), c.masked) << c.url;
}

}  // namespace
}  // namespace pylon::pg

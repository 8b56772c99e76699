#include "bus/urls.hpp"

#include <gtest/gtest.h>

namespace bus {
namespace {

TEST(URLsTest, ListsEveryServer) {
  struct Case {
    const char* value;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}},
      {"nats://a:4222,nats://b:4223", {"nats://a:4222", "nats://b:4223"}},
      {" nats://a:4222 , nats://b ", {"nats://a:4222", "nats://b"}},
      {"nats://user:pw@a:4222/", {"nats://user:pw@a:4222/"}},
      {"nats://[::1]:4222", {"nats://[::1]:4222"}},
  };
  for (const auto& c : cases) {
    auto urls = ParseURLs(c.value);
    ASSERT_TRUE(urls) << c.value << ": " << urls.error().Text();
    EXPECT_EQ(*urls, c.urls) << c.value;
  }
}

TEST(URLsTest, RefusesWhatIsNoServer) {
  struct Case {
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {"", "\"\" is not a nats://host:port URL"},
      {"127.0.0.1:4222", "\"127.0.0.1:4222\" is not a nats://host:port URL"},
      {"http://a:4222", "\"http://a:4222\" is not a nats://host:port URL"},
      {"nats://", "\"nats://\" is not a nats://host:port URL"},
      {"nats://a:port", "\"nats://a:port\" is not a nats://host:port URL"},
      {"nats://a:0", "\"nats://a:0\" is not a nats://host:port URL"},
      {"nats://a:4222/events", "\"nats://a:4222/events\" is not a nats://host:port URL"},
      {"nats://a:4222?x=1", "\"nats://a:4222?x=1\" is not a nats://host:port URL"},
      {"nats://a:4222,", "\"\" is not a nats://host:port URL"},
      {"nats://a:4222,,nats://b", "\"\" is not a nats://host:port URL"},
      // Credentials are not echoed.
      {"nats://a,nats://u:secret@b:x", "entry 2 is not a nats://host:port URL"},
  };
  for (const auto& c : cases) {
    auto urls = ParseURLs(c.value);
    ASSERT_FALSE(urls) << c.value;
    EXPECT_EQ(urls.error().Text(), c.text) << c.value;
  }
}

TEST(URLsTest, RedactedDropsCredentials) {
  EXPECT_EQ(Redacted("nats://user:pw@10.0.0.2:4222"), "nats://10.0.0.2:4222");
  EXPECT_EQ(Redacted("nats://a"), "nats://a");
}

}  // namespace
}  // namespace bus

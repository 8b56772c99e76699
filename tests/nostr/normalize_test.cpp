/*
 * Pins the exact text that NormalizeURL and NormalizeOKMessage return, with one table of inputs
 * and expected outputs for each function. A further test compares two spellings of one relay
 * address with each other instead of with a fixed text. The tests share no state, and a failing
 * row prints its input.
 */
#include "nostr/normalize.hpp"

#include <gtest/gtest.h>

namespace nostr {
namespace {

TEST(NormalizeURLTest, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"Relay.Example.COM", "wss://relay.example.com"},
      {"  relay.example.com/  ", "wss://relay.example.com"},
      {"relay.example.com/Sub/Path/", "wss://relay.example.com/Sub/Path"},
      {"localhost", "ws://localhost"},
      {"localhost:3334", "ws://localhost:3334"},
      {"localhost:3334/x/", "ws://localhost:3334/x"},
      {"127.0.0.1", "ws://127.0.0.1"},
      {"127.0.0.1:7777", "ws://127.0.0.1:7777"},
      {"example.com:8080", "wss://example.com:8080"},
      {"http://127.0.0.1:3334/", "ws://127.0.0.1:3334"},
      {"https://Relay.Example.com/", "wss://relay.example.com"},
      {"HTTPS://RELAY.example.com", "wss://relay.example.com"},
      {"wss://Relay.Example.COM/Path/?Q=Aa&b=1", "wss://relay.example.com/Path?Q=Aa&b=1"},
      {"ws://relay.example.com///", "ws://relay.example.com"},
      {"wss://relay.example.com/#frag", "wss://relay.example.com"},
      {"wss://relay.example.com/p?q=1#frag", "wss://relay.example.com/p?q=1"},
      {"wss://relay.example.com?", "wss://relay.example.com"},
      {"wss://user:pw@relay.example.com", "wss://relay.example.com"},
      {"wss://[::1]:443/", "wss://[::1]:443"},
      {"ftp://files.example.com/a/", "ftp://files.example.com/a"},
      {"wss://relay example.com", ""},
      {"wss://relay.example.com:port", ""},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeURL(c.in), c.want) << "input: " << c.in;
}

TEST(NormalizeURLTest, HttpsAndWssFormsOfOneRelayCompareEqual) {
  EXPECT_EQ(NormalizeURL("https://Relay.Example.com/"), NormalizeURL("wss://relay.example.com"));
}

TEST(NormalizeOKMessageTest, Table) {
  // A reason keeps its own prefix when one single word stands before the first colon and space. So
  // "x: y: z" stays as it is, while "you are: banned" has two words there and becomes "blocked:
  // you are: banned".
  struct Case {
    std::string_view reason, prefix, want;
  } cases[] = {
      {"", "blocked", "blocked: "},
      {"not allowed", "blocked", "blocked: not allowed"},
      {"restricted: members only", "blocked", "restricted: members only"},
      {"auth-required: log in", "blocked", "auth-required: log in"},
      {"you are: banned", "blocked", "blocked: you are: banned"},
      {"word:no-space-after", "blocked", "blocked: word:no-space-after"},
      {"disk full", "error", "error: disk full"},
      {"x: y: z", "error", "x: y: z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeOKMessage(c.reason, c.prefix), c.want) << "reason: " << c.reason;
}

}  // namespace
}  // namespace nostr

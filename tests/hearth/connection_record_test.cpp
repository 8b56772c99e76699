// The connection record's authenticated keys and per-connection state, and
// the client address.

#include <gtest/gtest.h>

#include "fake_socket.hpp"
#include "hearth/auth.hpp"
#include "hearth/handlers.hpp"

namespace hearth {
namespace {

using testing::FakeSocket;

nostr::PubKey key(uint8_t n) {
  nostr::PubKey pk;
  pk.bytes[0] = n;
  return pk;
}

TEST(AuthedKeys, MostRecentIsReported) {
  auto relay = Relay::NewRelay();
  auto ws = FakeSocket::Connect(relay);
  Context ctx = ws->CallContext();
  EXPECT_FALSE(GetAuthed(ctx));

  ws->RecordAuth(key(1), 8);
  ws->RecordAuth(key(2), 8);
  EXPECT_EQ(GetAuthed(ctx), key(2));
  ws->RecordAuth(key(1), 8);  // A, B, A: A again is the latest
  EXPECT_EQ(GetAuthed(ctx), key(1));
  EXPECT_EQ(ws->AuthedPublicKeys(), (std::vector<nostr::PubKey>{key(2), key(1)}));
}

TEST(AuthedKeys, NinthKeyDropsTheFirst) {
  auto relay = Relay::NewRelay();
  auto ws = FakeSocket::Connect(relay);
  for (uint8_t i = 1; i <= 9; ++i) ws->RecordAuth(key(i), 8);
  auto keys = ws->AuthedPublicKeys();
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(keys.front(), key(8));  // the last moved over the first
  EXPECT_EQ(keys.back(), key(9));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key(1)), 0);
  EXPECT_EQ(GetAuthed(ws->CallContext()), key(9));
}

TEST(AuthedKeys, HTTPAuthWithoutConnection) {
  Context ctx = Context::Background();
  EXPECT_FALSE(GetAuthed(ctx));
  EXPECT_EQ(GetAuthed(ctx.WithHTTPAuth(key(5))), key(5));
}

// Each connection has its own state, kept between calls and reachable from
// the const view that the broadcast hooks get.
TEST(ConnectionState, OneOfItsOwnPerConnection) {
  auto relay = Relay::NewRelay();
  auto a = FakeSocket::Connect(relay);
  auto b = FakeSocket::Connect(relay);
  const WebSocket& view = *a;
  view.WithState([](ConnectionState& s) { s.owner = 7; });
  EXPECT_EQ(a->WithState([](ConnectionState& s) { return std::any_cast<int>(s.owner); }), 7);
  EXPECT_FALSE(b->WithState([](ConnectionState& s) { return s.owner.has_value(); }));
}

// A connection's contexts, and those derived from them, end when it closes;
// a derived cancellation still ends only its own children.
TEST(ConnectionContext, DoneOnceTheConnectionCloses) {
  auto relay = Relay::NewRelay();
  auto ws = FakeSocket::Connect(relay);
  Context ctx = ws->CallContext();
  Context req = ctx.WithCancel().WithSubscriptionID("s");
  Context other = ctx.WithCancel();
  other.Cancel(base::Error("filter rejected"));
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(req.Done());
  EXPECT_EQ(other.Cause()->Text(), "filter rejected");

  ws->Close();
  for (const Context* c : {&ctx, &req}) {
    EXPECT_TRUE(c->Done());
    ASSERT_TRUE(c->Cause());
    EXPECT_EQ(c->Cause()->Text(), "connection closed");
  }
  EXPECT_EQ(other.Cause()->Text(), "filter rejected");  // the first cause stays
}

// What the record keeps of its upgrade request.
TEST(ConnectionContext, KeepsClientAddressAndLoginURL) {
  auto relay = Relay::NewRelay();
  httpd::Request req;
  req.host = "relay.example";
  req.path = "/";
  req.remoteAddr = "198.51.100.2:7";
  req.headers.Set("Host", "relay.example");
  FakeSocket ws(relay, req);
  EXPECT_EQ(ws.ClientIP(), "198.51.100.2");
  EXPECT_EQ(ws.RelayURL(), "wss://relay.example/");
}

// The server says who the client is (it knows the trusted proxies); a
// request built without it falls back to the peer, and a forwarded field
// alone is never read here.
TEST(ClientAddress, TheServersFindingElseTheRemoteHost) {
  struct Case {
    const char* client;
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      {"198.51.100.9", "127.0.0.1:5000", "198.51.100.9"},
      {"2001:db8::7", "127.0.0.1:5000", "2001:db8::7"},
      {"", "198.51.100.2:7", "198.51.100.2"},
      {"", "[2001:db8::1]:80", "2001:db8::1"},
      {"", "garbage", ""},
  };
  for (const auto& c : cases) {
    httpd::Request req;
    req.headers.Set("X-Forwarded-For", "8.8.8.8");
    req.clientAddr = c.client;
    req.remoteAddr = c.remote;
    EXPECT_EQ(GetIPFromRequest(req), c.want) << c.client << " / " << c.remote;
  }
}

}  // namespace
}  // namespace hearth

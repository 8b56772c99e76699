#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_socket.hpp"
#include "hearth/handlers.hpp"
#include "nostr/keys.hpp"

namespace hearth {
namespace {

using testing::FakeSocket;

nostr::Event storedEvent(int n, size_t contentBytes) {
  nostr::Event e;
  e.kind = 1;
  e.createdAt = 1000 - n;
  e.id.bytes[0] = 0xab;
  e.id.bytes[30] = static_cast<uint8_t>(n >> 8);
  e.id.bytes[31] = static_cast<uint8_t>(n);
  e.tags = {{"t", "<x>"}};
  e.content = "a<b>&c" + std::string(contentBytes, 'z');
  return e;
}

// The frame of storedEvent(n), written out.
std::string frameOf(int n, size_t contentBytes) {
  return "[\"EVENT\",\"s\",{\"kind\":1,\"id\":\"" + nostr::Hex(storedEvent(n, 0).id) +
         "\",\"created_at\":" + std::to_string(1000 - n) +
         ",\"tags\":[[\"t\",\"\\u003cx\\u003e\"]],\"content\":\"a\\u003cb\\u003e\\u0026c" +
         std::string(contentBytes, 'z') + "\"}]\n";
}

// Stored answers go to the connection in bursts; whatever their number
// and size, every event comes once, in the order read, byte for byte, and
// all of them before EOSE.
TEST(StoredAnswers, EveryEventInOrderBeforeEOSE) {
  struct Case {
    int events;
    size_t contentBytes;
  } cases[] = {{0, 0}, {1, 0}, {63, 0}, {64, 0}, {65, 0}, {200, 10}, {5, 40000}};
  for (const Case& c : cases) {
    auto relay = Relay::NewRelay();
    relay->Hooks.QueryStored = [c](const Context&, const nostr::Filter&,
                                   const EventVisitor& visit) {
      for (int i = 0; i < c.events; ++i)
        if (!visit(storedEvent(i, c.contentBytes))) break;
      return base::Status();
    };
    auto ws = FakeSocket::Connect(relay);
    HandleMessage(ws->CallContext(), *ws, R"(["REQ","s",{"kinds":[1]}])");
    std::vector<std::string> want;
    for (int i = 0; i < c.events; ++i) want.push_back(frameOf(i, c.contentBytes));
    want.push_back("[\"EOSE\",\"s\"]\n");
    EXPECT_EQ(ws->TakeFrames(), want) << c.events << " events of " << c.contentBytes;
    ws->Close();
  }
}

}  // namespace
}  // namespace hearth

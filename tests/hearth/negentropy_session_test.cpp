// Reconciliation sessions of one connection without a network: idle
// sessions go, and every item a session held is given back to the budgets.
#include <gtest/gtest.h>

#include "fake_socket.hpp"
#include "hearth/negentropy.hpp"

namespace hearth {
namespace {

using testing::FakeSocket;
using Clock = NegentropySession::Clock;
namespace negentropy = nostr::negentropy;

// Both helpers below send these same bytes, as the first message of a session and as a follow-up.
constexpr const char* kEmptyClient = "6100000200";

std::shared_ptr<Relay> relayWith(size_t events) {
  auto relay = Relay::NewRelay();
  relay->Options.Negentropy = true;
  relay->Hooks.QueryStoredIDs = [events](const Context&, const nostr::Filter&,
                                         const IDVisitor& visit) {
    for (size_t i = 0; i < events; ++i) {
      nostr::ID id{};
      id.bytes[0] = static_cast<uint8_t>(i);
      id.bytes[1] = static_cast<uint8_t>(i >> 8);
      if (!visit(static_cast<nostr::Timestamp>(1000 + i), id)) break;
    }
    return base::Status();
  };
  return relay;
}

void open(const std::shared_ptr<FakeSocket>& ws, const std::string& id) {
  HandleNegentropyMessage(Context::Background().WithConnection(ws), *ws,
                          negentropy::OpenEnvelope{id, nostr::Filter{}, kEmptyClient});
}

void msg(const std::shared_ptr<FakeSocket>& ws, const std::string& id) {
  HandleNegentropyMessage(Context::Background().WithConnection(ws), *ws,
                          negentropy::MessageEnvelope{id, kEmptyClient});
}

TEST(NegentropySessions, IdleSessionsGoAfterTheTimeOutOnly) {
  auto relay = relayWith(3);
  auto ws = FakeSocket::Connect(relay);
  open(ws, "a");
  open(ws, "b");
  ASSERT_EQ(ws->TakeFrames().size(), 2u);
  const auto now = Clock::now();
  // The result is the number of sessions left. Both opens came before now was read, so the
  // sessions have been idle for at least 119 seconds here and still stay.
  EXPECT_EQ(PruneIdleNegentropySessions(*ws, now + std::chrono::seconds(119)), 2u);
  EXPECT_EQ(
      PruneIdleNegentropySessions(*ws, now + kNegentropyIdleTimeout + std::chrono::seconds(1)), 0u);
  msg(ws, "a");
  EXPECT_EQ(ws->TakeFrames(), std::vector<std::string>{"[\"NEG-ERR\",\"a\",\"CLOSED\"]\n"});
}

TEST(NegentropySessions, ItemsGoBackToTheBudgetsOnEveryEnd) {
  ItemBudget& process = ProcessReconcileBudget();
  const size_t before = process.InUse();
  auto relay = relayWith(100);
  {
    auto ws = FakeSocket::Connect(relay);
    open(ws, "closed");
    open(ws, "replaced");
    open(ws, "replaced");
    open(ws, "idle");
    open(ws, "left");
    EXPECT_EQ(process.InUse(), before + 400);
    HandleNegentropyMessage(Context::Background().WithConnection(ws), *ws,
                            negentropy::CloseEnvelope{"closed"});
    EXPECT_EQ(process.InUse(), before + 300);
    // A bad message ends its session.
    HandleNegentropyMessage(Context::Background().WithConnection(ws), *ws,
                            negentropy::MessageEnvelope{"replaced", "6"});
    EXPECT_EQ(process.InUse(), before + 200);
    // Idle: every session is, from two minutes on.
    EXPECT_EQ(PruneIdleNegentropySessions(*ws, Clock::now() + std::chrono::hours(1)), 0u);
    EXPECT_EQ(process.InUse(), before);
    open(ws, "left");
    EXPECT_EQ(process.InUse(), before + 100);
    ws->Close();
  }
  // The connection's end frees what it still held.
  EXPECT_EQ(process.InUse(), before);
}

TEST(NegentropySessions, ASetBeyondTheBoundIsRefusedAndHoldsNothing) {
  auto relay = relayWith(11);
  relay->Options.MaxReconcileItems = 10;
  auto ws = FakeSocket::Connect(relay);
  const size_t before = ProcessReconcileBudget().InUse();
  open(ws, "big");
  EXPECT_EQ(
      ws->TakeFrames(),
      std::vector<std::string>{
          "[\"NEG-ERR\",\"big\",\"blocked: too many events to reconcile, narrow the filter\"]\n"});
  EXPECT_EQ(ProcessReconcileBudget().InUse(), before);
  // With the present time nothing could be idle yet, so zero means the refused open left no
  // session behind.
  EXPECT_EQ(PruneIdleNegentropySessions(*ws, Clock::now()), 0u);
}

}  // namespace
}  // namespace hearth

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "fake_socket.hpp"
#include "hearth/handlers.hpp"
#include "hearth/live_gate.hpp"
#include "nostr/filter.hpp"

namespace hearth {
namespace {

using testing::FakeSocket;

// The content holds characters that the frame writer escapes, and createdAt 1000 lies after the
// until of 10 that one test below sets.
nostr::Event eventOfKind(nostr::Kind kind) {
  nostr::Event e;
  e.kind = kind;
  e.createdAt = 1000;
  e.content = "a<b>&c";
  return e;
}

nostr::Filter kindsFilter(std::vector<nostr::Kind> kinds) {
  nostr::Filter f;
  f.kinds = std::move(kinds);
  return f;
}

TEST(Listeners, TwoFiltersOfOneRequestDeliverTwice) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  auto ws = FakeSocket::Connect(relay);
  listeners.addListener(ws, "sub", nullptr, kindsFilter({1}));
  listeners.addListener(ws, "sub", nullptr, kindsFilter({1, 2}));
  // Both filters accept kind 1, and sharing the id "sub" does not merge them, so the count is 2
  // and the two frames are identical.
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(1)), 2);
  auto frames = ws->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);
  EXPECT_TRUE(frames[0].starts_with("[\"EVENT\",\"sub\",{\"kind\":1,"));
  EXPECT_NE(frames[0].find("a\\u003cb\\u003e\\u0026c"), std::string::npos);
  EXPECT_TRUE(frames[0].ends_with("}]\n"));
}

TEST(Listeners, CloseRemovesOnlyThatConnectionsSubscription) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  auto a = FakeSocket::Connect(relay);
  auto b = FakeSocket::Connect(relay);
  listeners.addListener(a, "s", nullptr, kindsFilter({1}));
  listeners.addListener(b, "s", nullptr, kindsFilter({1}));
  // Both connections use the id "s"; an id means something only together with its connection, so b
  // must keep its listener.
  listeners.removeListenerId(*a, "s");
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(1)), 1);
  EXPECT_TRUE(a->Frames().empty());
  EXPECT_EQ(b->Frames().size(), 1u);
  EXPECT_TRUE(listeners.TEST_CheckInvariants());
}

TEST(Listeners, DisconnectKeepsOthersAndFixesMovedIndexes) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  auto a = FakeSocket::Connect(relay);
  auto b = FakeSocket::Connect(relay);
  auto c = FakeSocket::Connect(relay);
  listeners.addListener(a, "x", nullptr, kindsFilter({1}));
  listeners.addListener(b, "y", nullptr, kindsFilter({1}));
  listeners.addListener(c, "z", nullptr, kindsFilter({1}));
  listeners.addListener(a, "x2", nullptr, kindsFilter({1}));
  // a owns the first and the last of the four listeners, x and x2, so closing it takes entries
  // from both ends while y and z have to stay findable.
  a->Close();
  EXPECT_TRUE(listeners.TEST_CheckInvariants());
  listeners.removeListenerId(*b, "y");
  EXPECT_TRUE(listeners.TEST_CheckInvariants());
  // Only z is left by now, hence one delivery, to c.
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(1)), 1);
  EXPECT_EQ(c->Frames().size(), 1u);
  EXPECT_TRUE(b->Frames().empty());
}

TEST(Listeners, CancelGetsTheClosedCause) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  auto ws = FakeSocket::Connect(relay);
  std::optional<base::Error> cause;
  listeners.addListener(
      ws, "s", [&](const base::Error& e) { cause = e; }, kindsFilter({1}));
  // An id that the connection does not have is ignored and must not cancel "s".
  listeners.removeListenerId(*ws, "other");
  EXPECT_FALSE(cause);
  listeners.removeListenerId(*ws, "s");
  ASSERT_TRUE(cause);
  // The cancel callback gets an error that can be recognised by identity as well as by its text.
  EXPECT_TRUE(cause->Is(ErrSubscriptionClosedByClient()));
  EXPECT_EQ(cause->Text(), "subscription closed by client");
}

TEST(Listeners, UntilInThePastAndPreventBroadcast) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  auto a = FakeSocket::Connect(relay);
  auto b = FakeSocket::Connect(relay);
  nostr::Filter past = kindsFilter({1});
  // The event's createdAt of 1000 is past this until, so the filter matches neither broadcast.
  past.until = 10;
  nostr::Filter limited = kindsFilter({1});
  limited.limit = 1;
  listeners.addListener(a, "past", nullptr, past);
  listeners.addListener(a, "limited", nullptr, limited);
  listeners.addListener(b, "blocked", nullptr, kindsFilter({1}));
  relay->Hooks.PreventBroadcast = [&](const WebSocket& ws, const nostr::Filter&,
                                      const nostr::Event&) { return &ws == b.get(); };
  // Of the three listeners only "limited" counts: "past" does not match, and a delivery stopped by
  // the hook is left out of the returned number.
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(1)), 1);
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(1)), 1);  // limit does not stop live delivery
  EXPECT_EQ(a->Frames().size(), 2u);
  EXPECT_TRUE(b->Frames().empty());
}

// The per-broadcast veto is made once per event and asked per listener;
// the per-listener hook is then not asked.
TEST(Listeners, PreventBroadcastOfOneEvent) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  auto a = FakeSocket::Connect(relay);
  auto b = FakeSocket::Connect(relay);
  listeners.addListener(a, "x", nullptr, kindsFilter({1}));
  listeners.addListener(a, "y", nullptr, kindsFilter({1, 2}));
  listeners.addListener(b, "z", nullptr, kindsFilter({1}));
  int made = 0;
  std::vector<std::string> asked;
  relay->Hooks.PreventBroadcast = [](const WebSocket&, const nostr::Filter&, const nostr::Event&) {
    ADD_FAILURE() << "per-listener hook asked";
    return true;
  };
  relay->Hooks.PreventBroadcastOf = [&](const nostr::Event& e) -> RelayHooks::BroadcastVeto {
    ++made;
    // The returned veto outlives this call, so it needs its own copy of kind; a reference to the
    // local would dangle. The other captures belong to the test body and live long enough.
    const nostr::Kind kind = e.kind;
    return [&, kind](const WebSocket& ws, const nostr::Filter& f) {
      // Each label is event kind, connection and number of kinds in the filter: "1a2" means kind 1
      // asked for a's listener on kinds 1 and 2.
      asked.push_back(std::to_string(kind) + (&ws == a.get() ? "a" : "b") +
                      std::to_string(f.kinds->size()));
      return &ws == b.get();
    };
  };
  // Kind 1 matches all three listeners and b's is vetoed, leaving 2; kind 2 matches only a's "y",
  // leaving 1.
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(1)), 2);
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(2)), 1);
  EXPECT_EQ(made, 2);
  // Sorting keeps the check independent of the order in which listeners are asked.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"1a1", "1a2", "1b1", "2a2"}));
  EXPECT_EQ(a->Frames().size(), 3u);
  EXPECT_TRUE(b->Frames().empty());
}

// Regression: while a connection's listeners were removed one by one, an
// already removed entry still sat in its list and could take the index update
// meant for a moved listener of the same connection, leaving an entry that
// pointed past the end. Random single-threaded sequences, checked after
// every step, find such orders at once.
TEST(Listeners, InvariantsHoldAfterEveryStep) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto relay = Relay::NewRelay();
    ListenerRegistry& listeners = relay->Listeners();
    std::vector<std::shared_ptr<FakeSocket>> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(FakeSocket::Connect(relay));
    for (int step = 0; step < 30; ++step) {
      auto& ws = conns[rng() % conns.size()];
      // With only four ids on three connections, the same id is often added twice to a connection,
      // and removals often name an id that is not there.
      std::string id = "s" + std::to_string(rng() % 4);
      if (rng() % 3 == 0)
        listeners.removeListenerId(*ws, id);
      else
        listeners.addListener(ws, id, nullptr, kindsFilter({1}));
      ASSERT_TRUE(listeners.TEST_CheckInvariants()) << "round " << round << " step " << step;
    }
    // Connections close one at a time with a check after each, so a bulk removal that damages the
    // entries of those still open is caught at once.
    for (auto& ws : conns) {
      ws->Close();
      ASSERT_TRUE(listeners.TEST_CheckInvariants()) << "round " << round;
    }
    EXPECT_EQ(listeners.TEST_ListenerCount(), 0u);
  }
}

// Listeners are found through an index by one of their conditions. Random
// filters over a small set of values (absent, empty and repeated lists,
// several tag conditions), random events, and adds and removals that grow
// buckets past the size where removed entries are kept for a while: what
// the registry visits is, after every step, exactly what matching every
// live filter in the order added gives.
TEST(Listeners, IndexFindsWhatMatchingEveryFilterFinds) {
  std::mt19937 rng(11);
  // Gives a value from 0 to n - 1; n must not be 0, since it is used as a divisor.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto key = [](size_t n) {
    nostr::PubKey k{};
    k.bytes[0] = static_cast<uint8_t>(n);
    return k;
  };
  auto idOf = [](size_t n) {
    nostr::ID k{};
    k.bytes[5] = static_cast<uint8_t>(n);
    return k;
  };
  auto randomFilter = [&] {
    nostr::Filter f;
    auto list = [&](auto make) {
      using T = decltype(make(0));
      std::vector<T> v;
      // Draws 0 to 3 values from 0 to 3, repeats allowed. An empty list is still set on the
      // filter, which is a different case from leaving the condition out.
      for (size_t i = pick(4); i > 0; --i) v.push_back(make(pick(4)));
      return v;
    };
    if (pick(5) == 0) f.ids = list(idOf);
    if (pick(3) == 0) f.authors = list(key);
    for (const char* name : {"t", "p"})
      if (pick(3) == 0) f.tags[name] = list([](size_t n) { return std::to_string(n); });
    if (pick(2) == 0) f.kinds = list([](size_t n) { return static_cast<nostr::Kind>(n); });
    // since and the events' createdAt both range over 1000 to 1002, so the bound sometimes decides
    // the match.
    if (pick(8) == 0) f.since = 1000 + static_cast<nostr::Timestamp>(pick(3));
    return f;
  };
  auto randomEvent = [&] {
    nostr::Event e;
    e.id = idOf(pick(4));
    e.pubkey = key(pick(4));
    e.kind = static_cast<nostr::Kind>(pick(4));
    e.createdAt = 1000 + static_cast<nostr::Timestamp>(pick(3));
    for (size_t i = pick(4); i > 0; --i)
      e.tags.push_back({pick(2) ? "t" : "p", std::to_string(pick(4))});
    // A tag with a name and no value: neither matching nor the index may count on a second item.
    if (pick(4) == 0) e.tags.push_back({"t"});
    return e;
  };

  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  std::vector<std::shared_ptr<FakeSocket>> conns;
  for (int i = 0; i < 40; ++i) conns.push_back(FakeSocket::Connect(relay));
  // The test's own model of the registry: one entry per listener, matched by brute force to get
  // the expected result.
  struct Live {
    WebSocket* ws;
    std::string id;
    nostr::Filter filter;
  };
  std::vector<Live> live;  // in the order added
  for (int step = 0; step < 3000; ++step) {
    // Grows to a few hundred listeners, then mostly churns.
    if (live.empty() || pick(live.size() < 300 ? 3 : 2) != 0) {
      auto& ws = conns[pick(conns.size())];
      // The step number makes each id unique, so one removal in the registry corresponds to
      // exactly one erased entry in the model.
      std::string id = "s" + std::to_string(step);
      // At least a quarter of the additions share the plain kind 1 filter, which makes many
      // listeners pile up under one condition.
      nostr::Filter f = pick(4) == 0 ? kindsFilter({1}) : randomFilter();
      listeners.addListener(ws, id, nullptr, f);
      live.push_back({ws.get(), id, f});
    } else {
      // The empty case has already gone to the adding branch, so pick is not called with 0 here.
      size_t k = pick(live.size());
      listeners.removeListenerId(*live[k].ws, live[k].id);
      // Erasing in place, rather than swapping with the last, keeps the order added, which the
      // comparison below relies on.
      live.erase(live.begin() + static_cast<long>(k));
    }
    for (int n = 0; n < 3; ++n) {
      nostr::Event e = randomEvent();
      std::vector<std::pair<WebSocket*, std::string>> want, got;
      for (const auto& l : live)
        if (nostr::Matches(l.filter, e)) want.emplace_back(l.ws, l.id);
      listeners.forEachMatch(
          e, [&](const std::shared_ptr<WebSocket>& ws, const std::string& id, const nostr::Filter&,
                 LiveGate*) { got.emplace_back(ws.get(), id); });
      // Compares order as well as content, so a listener visited twice, missed or visited out of
      // turn fails here.
      ASSERT_EQ(got, want) << "step " << step;
    }
  }
  ASSERT_TRUE(listeners.TEST_CheckInvariants());
  for (auto& ws : conns) ws->Close();
  EXPECT_TRUE(listeners.TEST_CheckInvariants());
  EXPECT_EQ(listeners.TEST_ListenerCount(), 0u);
}

// Only a connection with a live filter takes a place in the tables; every
// open connection is counted.
TEST(Listeners, QuietConnectionsAreCountedButNotListed) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  auto quiet = FakeSocket::Connect(relay);
  auto busy = FakeSocket::Connect(relay);
  EXPECT_EQ(listeners.ClientCount(), 2u);
  EXPECT_EQ(listeners.TEST_ListedClientCount(), 0u);

  listeners.addListener(busy, "a", nullptr, kindsFilter({1}));
  listeners.addListener(busy, "b", nullptr, kindsFilter({1}));
  // Two listeners on one connection take one place, and the place is given up only when the last
  // of them goes.
  EXPECT_EQ(listeners.TEST_ListedClientCount(), 1u);
  listeners.removeListenerId(*busy, "a");
  EXPECT_EQ(listeners.TEST_ListedClientCount(), 1u);
  listeners.removeListenerId(*busy, "b");
  EXPECT_EQ(listeners.TEST_ListedClientCount(), 0u);
  EXPECT_TRUE(listeners.TEST_CheckInvariants());

  // quiet was not listed at any point, yet closing it must still lower the client count.
  quiet->Close();
  EXPECT_EQ(listeners.ClientCount(), 1u);
  busy->Close();
  EXPECT_EQ(listeners.ClientCount(), 0u);
}

TEST(Listeners, AddAfterDisconnectChangesNothing) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  auto ws = FakeSocket::Connect(relay);
  ws->Close();
  // ws still keeps the object alive, so a live pointer is not enough for the add to take effect;
  // the connection must still be joined.
  listeners.addListener(ws, "s", nullptr, kindsFilter({1}));
  EXPECT_EQ(listeners.TEST_ListenerCount(), 0u);
  EXPECT_EQ(listeners.TEST_ListedClientCount(), 0u);
}

// Many connections subscribing, closing and disconnecting at once, with
// broadcasts in between, leave the registry consistent.
TEST(Listeners, ConcurrentChurnKeepsInvariants) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding by thread number repeats each thread's choices from run to run, though not how the
      // threads interleave.
      std::mt19937 rng(t);
      // Each thread adds to, removes from and closes only its own connections; the relay and its
      // registry are what they share.
      std::vector<std::shared_ptr<FakeSocket>> mine;
      for (int i = 0; i < kRounds; ++i) {
        switch (rng() % 5) {
          case 0:
            mine.push_back(FakeSocket::Connect(relay));
            break;
          case 1:
          // Two cases lead here, so additions are tried twice as often as removals and listeners
          // build up.
          case 2:
            if (!mine.empty()) {
              auto& ws = mine[rng() % mine.size()];
              listeners.addListener(ws, "s" + std::to_string(rng() % 3), nullptr,
                                    kindsFilter({static_cast<nostr::Kind>(rng() % 2)}));
            }
            break;
          case 3:
            if (!mine.empty())
              listeners.removeListenerId(*mine[rng() % mine.size()],
                                         "s" + std::to_string(rng() % 3));
            break;
          case 4:
            if (!mine.empty()) {
              size_t k = rng() % mine.size();
              mine[k]->Close();
              mine.erase(mine.begin() + static_cast<long>(k));
            }
            // Runs even when this thread has no connections, and may deliver to sockets that other
            // threads are closing or changing.
            relay->BroadcastEvent(eventOfKind(1));
            break;
        }
      }
      // Closing what is left in every thread is what lets the counts after the joins be exactly
      // zero.
      for (auto& ws : mine) ws->Close();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(listeners.TEST_CheckInvariants());
  EXPECT_EQ(listeners.TEST_ListenerCount(), 0u);
  EXPECT_EQ(listeners.TEST_ListedClientCount(), 0u);
}

// Events accepted while a REQ reads its stored events: each reaches the
// client once, stored ones before EOSE and new ones after it.
nostr::Event eventWithID(uint8_t n, nostr::Timestamp at) {
  nostr::Event e = eventOfKind(1);
  // The id's first byte shows up as its first two hex digits, so n = 2 can be recognised in a
  // frame by "id":"02.
  e.id.bytes[0] = n;
  e.createdAt = at;
  return e;
}

std::shared_ptr<Relay> relayBroadcastingDuringQueries(std::vector<nostr::Event> during) {
  auto relay = Relay::NewRelay();
  Relay* r = relay.get();
  relay->Hooks.QueryStored = [r, during](const Context&, const nostr::Filter&,
                                         const EventVisitor& visit) {
    for (const auto& e : during) r->BroadcastEvent(e);
    visit(eventWithID(1, 1000));
    return base::Status();
  };
  return relay;
}

TEST(Listeners, EventsAcceptedDuringTheStoredQueryComeOnceAfterEOSE) {
  // Event 1 is both stored and broadcast meanwhile; event 2 is new.
  auto relay = relayBroadcastingDuringQueries({eventWithID(1, 1000), eventWithID(2, 2000)});
  auto ws = FakeSocket::Connect(relay);
  HandleMessage(ws->CallContext(), *ws, R"(["REQ","s",{"kinds":[1]}])");
  auto frames = ws->TakeFrames();
  // Three frames and not four: the stored event 1, EOSE, then event 2, with the broadcast copy of
  // event 1 dropped.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].starts_with(R"(["EVENT","s",{"kind":1,"id":"01)")) << frames[0];
  EXPECT_EQ(frames[1], "[\"EOSE\",\"s\"]\n");
  EXPECT_TRUE(frames[2].starts_with(R"(["EVENT","s",{"kind":1,"id":"02)")) << frames[2];
  // Then the subscription is live as any other.
  relay->BroadcastEvent(eventWithID(3, 3000));
  frames = ws->TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with(R"(["EVENT","s",{"kind":1,"id":"03)")) << frames[0];
  ws->Close();  // the open subscription's context holds the connection
}

TEST(Listeners, AStoredEventBroadcastAfterEOSEIsNotSentAgain) {
  auto relay = relayBroadcastingDuringQueries({});
  auto ws = FakeSocket::Connect(relay);
  {
    // Stored and seen by the query, its broadcast still to come; event 4
    // is in flight too but was not among the stored ones.
    InFlightEvents::Entry one(relay->InFlight(), eventWithID(1, 1000).id);
    InFlightEvents::Entry four(relay->InFlight(), eventWithID(4, 4000).id);
    HandleMessage(ws->CallContext(), *ws, R"(["REQ","s",{"kinds":[1]}])");
    // Event 1 from the store and EOSE; taking them here leaves only live deliveries for the check
    // after the block.
    ASSERT_EQ(ws->TakeFrames().size(), 2u);
    relay->BroadcastEvent(eventWithID(1, 1000));
    relay->BroadcastEvent(eventWithID(4, 4000));
  }
  auto frames = ws->TakeFrames();
  // Event 1 was already sent as stored, so its late broadcast is dropped; event 4 was not, so it
  // goes out.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with(R"(["EVENT","s",{"kind":1,"id":"04)")) << frames[0];
  ws->Close();
}

TEST(Listeners, TooManyEventsDuringTheStoredQueryCloseTheSubscription) {
  std::vector<nostr::Event> during;
  // The <= makes kMaxHeld + 1 events, one more than may be held.
  for (size_t i = 0; i <= LiveGate::kMaxHeld; ++i) {
    nostr::Event e = eventWithID(2, 2000);
    // Spreads i over two bytes to keep the ids distinct: i = 300 gives 44 here and 1 in the next
    // byte. Byte 0 stays 2, so none of them equals the stored event 1.
    e.id.bytes[1] = static_cast<uint8_t>(i);
    e.id.bytes[2] = static_cast<uint8_t>(i >> 8);
    during.push_back(e);
  }
  auto relay = relayBroadcastingDuringQueries(during);
  auto ws = FakeSocket::Connect(relay);
  HandleMessage(ws->CallContext(), *ws, R"(["REQ","s",{"kinds":[1]}])");
  auto frames = ws->TakeFrames();
  // The stored event and EOSE still go out, but none of the held events do; CLOSED takes their
  // place.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], "[\"EOSE\",\"s\"]\n");
  EXPECT_EQ(frames[2],
            "[\"CLOSED\",\"s\",\"error: too many new events while stored ones were sent, "
            "subscribe again\"]\n");
  EXPECT_FALSE(relay->Listeners().hasSubscription(*ws, "s"));
  // The listener is gone along with the subscription, so a matching event now reaches nobody.
  EXPECT_EQ(relay->BroadcastEvent(eventWithID(3, 3000)), 0);
}

}  // namespace
}  // namespace hearth

namespace hearth {
namespace {

// What an owner that carries events to other nodes sees: every broadcast,
// never an event delivered from elsewhere, and each change between no live
// filter and some.
TEST(Listeners, OwnerHearsBroadcastsAndChangesOfInterest) {
  auto relay = Relay::NewRelay();
  ListenerRegistry& listeners = relay->Listeners();
  std::vector<nostr::Kind> carried;
  relay->Hooks.OnBroadcast = [&](const nostr::Event& e) { carried.push_back(e.kind); };
  std::vector<bool> changes;
  listeners.OnListeningChanged([&] { changes.push_back(listeners.Listening()); });

  auto a = FakeSocket::Connect(relay);
  auto b = FakeSocket::Connect(relay);
  listeners.addListener(a, "s", nullptr, kindsFilter({1}));
  listeners.addListener(a, "t", nullptr, kindsFilter({1}));
  listeners.addListener(b, "s", nullptr, kindsFilter({1}));
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(1)), 3);
  EXPECT_EQ(relay->DeliverLocally(eventOfKind(1)), 3);
  EXPECT_EQ(relay->BroadcastEvent(eventOfKind(2)), 0);
  EXPECT_EQ(carried, (std::vector<nostr::Kind>{1, 2}));

  listeners.removeListenerId(*a, "s");
  b->Close();
  EXPECT_EQ(changes, std::vector<bool>{true});
  relay->CloseSubscriptions("error: gone");
  EXPECT_EQ(a->TakeFrames().back(), "[\"CLOSED\",\"t\",\"error: gone\"]\n");
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_FALSE(listeners.Listening());
  listeners.addListener(a, "u", nullptr, kindsFilter({1}));
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
  a->Close();
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
}

TEST(Listeners, ALiveRefusalClosesTheSubscriptionAfterItsStoredEvents) {
  auto relay = relayBroadcastingDuringQueries({});
  std::optional<std::string> refusal = "error: not live here";
  relay->Hooks.LiveRefusal = [&] { return refusal; };
  auto ws = FakeSocket::Connect(relay);
  HandleMessage(ws->CallContext(), *ws, R"(["REQ","s",{"kinds":[1]}])");
  auto frames = ws->TakeFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], "[\"EOSE\",\"s\"]\n");
  EXPECT_EQ(frames[2], "[\"CLOSED\",\"s\",\"error: not live here\"]\n");
  EXPECT_FALSE(relay->Listeners().Listening());

  refusal.reset();
  HandleMessage(ws->CallContext(), *ws, R"(["REQ","s",{"kinds":[1]}])");
  EXPECT_EQ(ws->TakeFrames().size(), 2u);
  EXPECT_TRUE(relay->Listeners().Listening());
  ws->Close();
}

}  // namespace
}  // namespace hearth

// Cost of the group read rule on the query path. Starts the real pylon
// binary with two tenants: one with groups on, holding `events` messages
// of one private group, and one without groups, holding as many plain
// events. A key that is a member of the tenant and of the group (its access
// comes from the membership history, the costly case) runs the same REQ
// `rounds` times on each tenant; the figure is the time from writing the
// REQ until its EOSE has been read, p50 and p99 over the rounds.
//
//   group_read [events=500] [rounds=300] [listeners=100] [live_rounds=20]
//
// Then the live path: `listeners` connections of the member subscribe to
// kind 9 on each tenant, and the owner publishes one event per round; the
// figure is the time from writing the EVENT until every listener has read
// it.
//
// The server binary is $PYLON_BIN, else pylon next to this program.
// Loopback only; the server is stopped and the folders removed at the end.

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/load.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"

namespace {

using namespace load;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr const char* kGroupsHost = "groups.bench";
constexpr const char* kPlainHost = "plain.bench";
constexpr const char* kGroup = "bench";

std::string gTempDir;
ServerProcess* gServer = nullptr;

void cleanUp() {
  if (gServer) gServer->Kill();
  std::error_code ec;
  if (!gTempDir.empty()) fs::remove_all(gTempDir, ec);
}

// One blocking WebSocket connection, logged in as `key`.
class Conn {
 public:
  Conn(asio::io_context& io, uint16_t port, const std::string& host, const nostr::SecretKey& key)
      : ws_(io), key_(key) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    // A REQ written right after the CLOSE must not wait for its ACK.
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake(host, "/");
    std::string challenge = field(read(), 1);
    nostr::Event auth;
    auth.kind = 22242;
    auth.createdAt = nostr::Now();
    auth.tags = {{"relay", "wss://" + host + "/"}, {"challenge", challenge}};
    if (!nostr::Sign(auth, key_)) die("sign failed");
    send("[\"AUTH\"," + nostr::MarshalJSON(auth) + "]");
    expectOK(read());
  }

  std::string read() {
    buf_.clear();
    ws_.read(buf_);
    return beast::buffers_to_string(buf_.data());
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }

  void publish(nostr::Event ev) {
    if (!nostr::Sign(ev, key_)) die("sign failed");
    send("[\"EVENT\"," + nostr::MarshalJSON(ev) + "]");
    expectOK(read());
  }

  // Sends the REQ and reads to its EOSE; gives the EVENT count.
  size_t req(const std::string& filter) {
    send("[\"REQ\",\"r\"," + filter + "]");
    size_t n = 0;
    for (;;) {
      std::string f = read();
      if (f.starts_with("[\"EVENT\",\"r\"")) {
        ++n;
        continue;
      }
      if (f.starts_with("[\"EOSE\",\"r\"")) break;
      die("unexpected answer to the REQ: " + f);
    }
    send("[\"CLOSE\",\"r\"]");
    return n;
  }

 private:
  // The n-th string of a frame made of strings and one bool, well enough
  // for AUTH and OK.
  static std::string field(const std::string& frame, int n) {
    size_t pos = 0;
    for (int i = 0; i <= n; ++i) {
      pos = frame.find('"', pos);
      if (pos == std::string::npos) die("bad frame " + frame);
      size_t end = frame.find('"', pos + 1);
      if (i == n) return frame.substr(pos + 1, end - pos - 1);
      pos = end + 1;
    }
    return {};
  }
  static void expectOK(const std::string& frame) {
    if (frame.find(",true,") == std::string::npos) die("refused: " + frame);
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  nostr::SecretKey key_;
};

std::string tenantFile(const std::string& host, const std::string& schema,
                       const nostr::SecretKey& secret, const std::string& owner,
                       const std::string& member, bool groups) {
  return fmt::format(
      "host = \"{}\"\nschema = \"{}\"\nsecret = \"{}\"\n\n[info]\npubkey = \"{}\"\n\n[groups]\n"
      "enabled = {}\n\n[roles.people]\npubkeys = [\"{}\"]\n",
      host, schema, nostr::Hex(secret), owner, groups ? "true" : "false", member);
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(q * double(v.size()))));
  return v[rank - 1];
}

struct Figure {
  double p50, p99;
  size_t events;
};

// On a connection of its own: the server ends connections that leave its
// pings unanswered, as an idle blocking client would.
Figure measure(asio::io_context& io, uint16_t port, const std::string& host,
               const nostr::SecretKey& key, const std::string& filter, int rounds) {
  Conn c(io, port, host, key);
  std::vector<double> ms;
  size_t events = c.req(filter);  // warms the statement caches
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    size_t n = c.req(filter);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (n != events) die("answers differ between rounds");
  }
  return {quantile(ms, 0.5), quantile(ms, 0.99), events};
}

// The live path: `listeners` connections of `listener` hold a subscription
// to `filter`; `publisher` stores one event per round. The figure is the
// time from writing the EVENT until every listener has read it.
Figure measureLive(asio::io_context& io, uint16_t port, const std::string& host,
                   const nostr::SecretKey& listener, const nostr::SecretKey& publisher,
                   const std::string& filter, const nostr::Tags& tags, int listeners, int rounds) {
  std::vector<std::unique_ptr<Conn>> subs;
  for (int i = 0; i < listeners; ++i) {
    subs.push_back(std::make_unique<Conn>(io, port, host, listener));
    subs.back()->send("[\"REQ\",\"live\"," + filter + "]");
    while (!subs.back()->read().starts_with("[\"EOSE\""))
      ;
  }
  Conn pub(io, port, host, publisher);
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    nostr::Event e;
    e.kind = 9;
    e.createdAt = nostr::Now();
    e.tags = tags;
    e.content = fmt::format("live {}", r);
    auto t0 = Clock::now();
    pub.publish(e);
    for (auto& c : subs)
      if (!c->read().starts_with("[\"EVENT\",\"live\"")) die("unexpected live frame");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return {quantile(ms, 0.5), quantile(ms, 0.99), size_t(listeners)};
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  if (events <= 0 || rounds <= 0)
    die("usage: group_read [events=500] [rounds=300] [listeners=100] [live_rounds=20]");

  std::string tmpl = (fs::temp_directory_path() / "group-read-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  gTempDir = tmpl;
  gBeforeDie = cleanUp;
  const fs::path root(gTempDir);
  for (const char* d : {"config", "data", "media"}) fs::create_directories(root / d);

  std::mt19937_64 rng(29);
  const nostr::SecretKey owner = randomKey(rng), member = randomKey(rng);
  const std::string ownerHex = nostr::Hex(nostr::GetPublicKey(owner));
  const std::string memberHex = nostr::Hex(nostr::GetPublicKey(member));
  std::ofstream(root / "config" / "groups.toml")
      << tenantFile(kGroupsHost, "bench_groups", randomKey(rng), ownerHex, memberHex, true);
  std::ofstream(root / "config" / "plain.toml")
      << tenantFile(kPlainHost, "bench_plain", randomKey(rng), ownerHex, memberHex, false);

  std::atomic<int> loaded{0};
  ServerProcess server;
  gServer = &server;
  server.Start(FindBinary("PYLON_BIN", "pylon"),
               {"PORT=", "CONFIG=" + (root / "config").string(), "DATA=" + (root / "data").string(),
                "MEDIA=" + (root / "media").string(), "API_HOST=", "API_WHITELIST="},
               [&](const std::string& line) {
                 if (line.find(": Loaded ") != std::string::npos) {
                   ++loaded;
                   return false;
                 }
                 return !gStopping.load() && line.find("Added ") == std::string::npos;
               });
  if (!waitFor([&] { return loaded.load() == 2; }, std::chrono::seconds(30)))
    die("tenants did not load");

  asio::io_context io;
  const uint16_t port = server.Port();
  {
    Conn groupOwner(io, port, kGroupsHost, owner);
    Conn plainOwner(io, port, kPlainHost, owner);
    const nostr::Timestamp start = nostr::Now() - events - 10;
    auto ev = [](nostr::Kind kind, nostr::Timestamp at, nostr::Tags tags, std::string content) {
      nostr::Event e;
      e.kind = kind;
      e.createdAt = at;
      e.tags = std::move(tags);
      e.content = std::move(content);
      return e;
    };
    groupOwner.publish(ev(9007, start, {{"h", kGroup}, {"name", "Bench"}, {"private"}}, ""));
    groupOwner.publish(ev(9000, start, {{"h", kGroup}, {"p", memberHex}}, ""));
    for (int i = 0; i < events; ++i) {
      const std::string text = fmt::format("message {} of the bench", i);
      groupOwner.publish(ev(9, start + 1 + i, {{"h", kGroup}}, text));
      plainOwner.publish(ev(9, start + 1 + i, {}, text));
    }
  }
  const std::string filter = fmt::format("{{\"kinds\":[9],\"limit\":{}}}", events);
  const std::string byGroup =
      fmt::format("{{\"kinds\":[9],\"#h\":[\"{}\"],\"limit\":{}}}", kGroup, events);
  // Interleaved, so that a busy machine weighs on both alike.
  Figure plain{}, grouped{}, tagged{};
  for (int half = 0; half < 2; ++half) {
    Figure a = measure(io, port, kPlainHost, member, filter, rounds / 2);
    Figure b = measure(io, port, kGroupsHost, member, filter, rounds / 2);
    Figure c = measure(io, port, kGroupsHost, member, byGroup, rounds / 2);
    for (auto [sum, f] : {std::pair{&plain, a}, {&grouped, b}, {&tagged, c}}) {
      sum->p50 += f.p50 / 2;
      sum->p99 = std::max(sum->p99, f.p99);
      sum->events = f.events;
    }
  }
  if (plain.events != size_t(events) || grouped.events != size_t(events) ||
      tagged.events != size_t(events))
    die(fmt::format("expected {} events, got {} / {} / {}", events, plain.events, grouped.events,
                    tagged.events));

  fmt::print("REQ to EOSE, {} events, {} rounds each, as a member of the tenant and the group\n",
             events, rounds);
  fmt::print("  without groups {:<44} p50 {:7.2f} ms  p99 {:7.2f} ms\n", filter, plain.p50,
             plain.p99);
  fmt::print("  private group  {:<44} p50 {:7.2f} ms  p99 {:7.2f} ms  ({:.2f}x p50)\n", filter,
             grouped.p50, grouped.p99, grouped.p50 / plain.p50);
  fmt::print("  private group  {:<44} p50 {:7.2f} ms  p99 {:7.2f} ms  ({:.2f}x p50)\n", byGroup,
             tagged.p50, tagged.p99, tagged.p50 / plain.p50);

  // The live path, where each listener is vetted on its own.
  const int listeners = argc > 3 ? std::atoi(argv[3]) : 100;
  const int liveRounds = argc > 4 ? std::atoi(argv[4]) : 20;
  if (listeners > 0 && liveRounds > 0) {
    const std::string live = "{\"kinds\":[9],\"limit\":0}";
    Figure lp = measureLive(io, port, kPlainHost, member, owner, live, {}, listeners, liveRounds);
    Figure lg = measureLive(io, port, kGroupsHost, member, owner, live, {{"h", kGroup}}, listeners,
                            liveRounds);
    fmt::print("one EVENT until {} live subscriptions of the member have it, {} rounds each\n",
               listeners, liveRounds);
    fmt::print("  without groups p50 {:7.2f} ms  p99 {:7.2f} ms\n", lp.p50, lp.p99);
    fmt::print("  private group  p50 {:7.2f} ms  p99 {:7.2f} ms  ({:.2f}x p50)\n", lg.p50, lg.p99,
               lg.p50 / lp.p50);
  }

  gStopping = true;
  server.Stop();
  gServer = nullptr;
  cleanUp();
  return 0;
}

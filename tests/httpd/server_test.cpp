/*
 * Drives a running server over loopback TCP with raw request bytes and checks the answers, the
 * body framing and when connections are closed. The fixture registers its handlers on one router;
 * a test then calls Start, which creates the server and stores its port, and talks to it through
 * Client or RoundTrip. A gate holds the /slow handler so that the shutdown tests can act while a
 * request is in flight. The final test builds its own servers to check port choice and bind
 * errors.
 */
#include "httpd/server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "httpd/files.hpp"
#include "httpd/router.hpp"
#include "tests/httpd/test_client.hpp"
#include "tests/support/gate.hpp"

namespace httpd {
namespace {

using namespace std::chrono_literals;
using httpd_test::Client;
using httpd_test::RoundTrip;

using test_support::Gate;

// SetUp only prepares the routes and leaves Start to the test, which can first add a route or
// choose timeouts. The handler for /slow uses gate_, which is declared last and so would be
// destroyed before server_; TearDown therefore resets the server itself.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<Router>();
    router_->HandleFunc("/echo", [](Request& req, Response& res) {
      res.headers.Set("X-Method", req.method);
      res.headers.Set("X-Path", req.path);
      res.headers.Set("X-Query", req.rawQuery);
      res.headers.Set("X-Host", req.host);
      res.headers.Set("X-Remote", req.remoteAddr);
      res.Text(200, req.body);
    });
    // The 10 is this route's body limit: ten bytes are echoed, eleven get 413.
    router_->HandleFunc(
        "POST /small", [](Request& req, Response& res) { res.Text(200, req.body); }, 10);
    // The reader holds 3 MiB of repeating a to z. Sending starts at offset 5 and covers 10 bytes
    // less than the whole, so it also stops 5 bytes before the end; a wrong offset shows in the
    // letters and a wrong length in the size.
    router_->HandleFunc("/stream", [](Request&, Response& res) {
      std::string data(3 << 20, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
      res.stream = std::make_shared<StringReader>(std::move(data));
      res.streamOffset = 5;
      res.streamLength = (3 << 20) - 10;
      res.headers.Set("Content-Type", "application/octet-stream");
    });
    router_->HandleFunc("/throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
    router_->HandleFunc("/slow", [this](Request&, Response& res) {
      gate_.Wait();
      res.Text(200, "done");
    });
  }
  // The gate opens first, because a handler still held there has to return before the server
  // running it is destroyed.
  void TearDown() override {
    gate_.OpenAndDrain();
    server_.reset();
  }

  // The thread count is set to 2 whatever the caller passed. A failed ASSERT here ends this method
  // only, not the test that called it.
  void Start(ServerOptions opts = {}) {
    opts.threads = 2;
    server_ = std::make_unique<Server>("127.0.0.1:", router_, opts);
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().Text();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  std::shared_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  Gate gate_;
};

TEST_F(ServerTest, FillsInTheRequest) {
  Start();
  // %6F is the letter o, so the path has to be decoded before routing to reach /echo. The query
  // keeps its %20, and Host keeps its letter case and port.
  auto r = RoundTrip(port_,
                     "POST /ech%6F?a=%20b&c HTTP/1.1\r\nHost: Example.COM:81\r\n"
                     "Content-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Method"), "POST");
  EXPECT_EQ(r->Header("X-Path"), "/echo");
  EXPECT_EQ(r->Header("X-Query"), "a=%20b&c");
  EXPECT_EQ(r->Header("X-Host"), "Example.COM:81");
  // The system picks the client's port, so only the part before it is compared.
  EXPECT_EQ(r->Header("X-Remote").rfind("127.0.0.1:", 0), 0u) << r->Header("X-Remote");
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(r->Has("Date"));
}

TEST_F(ServerTest, AnswersTable) {
  Start();
  struct Case {
    std::string request;
    int status;
    const char* body;
  };
  // A chunked body is measured by its sum: 6 + 5 = 11 bytes exceed the limit of 10 although
  // neither chunk does alone. For /throw the answer is a fixed text, without the exception's
  // "boom".
  const Case cases[] = {
      {"GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n", 404, "404 page not found\n"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"GET /echo HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},  // HTTP/1.1 needs a Host
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", 500, "Internal Server Error\n"},
      {"POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", 200,
       "0123456789"},
      {"POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890", 413,
       "request body too large\n"},
      {"POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n",
       413, "request body too large\n"},
      {"POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\n012345\r\n0\r\n\r\n",
       200, "012345"},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    auto r = RoundTrip(port_, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// Each request is followed on its connection by a plain one. A head that a
// proxy could frame or route otherwise must be refused with the connection
// closed, so the bytes after it never count as a request of their own.
TEST_F(ServerTest, AmbiguousFramingAndRoutingAreRefused) {
  Start();
  // The query marks this request, so its answer can be told from the first one by X-Query.
  const std::string next = "GET /echo?next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    const char* body;
    const char* host;  // routed by, for an accepted head; nullptr when refused
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: h\r\n";
  // In the cases with both a coding and a length, the bytes "0\r\n\r\n" are an empty chunked body
  // and also exactly five bytes long. Both readings end at the same place, and the head is still
  // refused. The last four cases differ only in harmless ways, such as letter case or a repeated
  // equal length, and must be accepted.
  const Case cases[] = {
      {"unknown coding beside a length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"coding list beside a length",
       post + "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"chunked before a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"chunked after a length",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"unknown coding alone", post + "Transfer-Encoding: xchunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"coding list ending in chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"two coding fields",
       post + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"chunked in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "400 Bad Request", nullptr},
      {"differing lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"two Host fields", "GET /echo HTTP/1.1\r\nHost: h\r\nHost: other.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},
      {"absolute target naming another host",
       "GET http://other.example/echo HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request", nullptr},
      {"absolute target of another scheme", "GET ftp://h/echo HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request", nullptr},

      {"chunked in any letter case",
       post + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK",
       "hello", "h"},
      {"repeated equal lengths", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK", "hello", "h"},
      {"absolute target naming the Host in other letters",
       "GET HTTP://H/echo HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "", "h"},
      {"absolute target without a Host field",
       "GET http://h.example/echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
       "", "h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client conn(port_);
    // Both requests go out together, so the second can already be waiting when the first is
    // judged.
    ASSERT_TRUE(conn.Send(c.request + next));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, c.statusLine);
    EXPECT_EQ(r->body, c.body);
    if (!c.host) {
      EXPECT_EQ(r->Header("Connection"), "close");
      // ClosedWithin keeps bytes that arrive before the close, so the Read after it would find an
      // answer to the trailing request if one had been sent.
      EXPECT_TRUE(conn.ClosedWithin(5s));
      EXPECT_FALSE(conn.Read());  // nothing came for the trailing request
      continue;
    }
    // The Host field's own spelling is reported when the target names the same host as "H"; with
    // no Host field the target's host is used.
    EXPECT_EQ(r->Header("X-Host"), c.host);
    auto second = conn.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(second->Header("X-Query"), "next");
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start();
  Client c(port_);
  ASSERT_TRUE(
      c.Send("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
             "Expect: 100-continue\r\n\r\n"));
  // The body is still unsent, so a server that waited for it before answering would let this read
  // run into its timeout.
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc");

  // Too large: refused at once, without 100.
  Client big(port_);
  // No body byte is ever sent, so the refusal can rest only on the declared length, 300000 against
  // a limit of 10. Had a 100 come first, the next Read would return that instead.
  ASSERT_TRUE(
      big.Send("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n"
               "Expect: 100-continue\r\n\r\n"));
  auto refused = big.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST_F(ServerTest, KeepAliveAndClose) {
  Start();
  Client c(port_);
  // Two pipelined requests and a third after them, all on one connection.
  ASSERT_TRUE(
      c.Send("GET /echo?1 HTTP/1.1\r\nHost: h\r\n\r\nGET /echo?2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Answers must come in the order of the requests. Staying open is the default in HTTP/1.1, so no
  // Connection field is expected.
  for (const char* q : {"1", "2"}) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("X-Query"), q);
    EXPECT_FALSE(r->Has("Connection"));
  }
  ASSERT_TRUE(c.Send("HEAD /echo?3 HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The flag tells Read not to wait for a body, whatever length the answer declares.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "0");
  ASSERT_TRUE(c.Send("GET /echo?4 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("X-Query"), "4");
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2s));

  // HTTP/1.0 closes unless asked to keep the connection.
  Client old(port_);
  // No Host field is needed here, while the same request as HTTP/1.1 gets 400.
  ASSERT_TRUE(old.Send("GET /echo HTTP/1.0\r\n\r\n"));
  auto r10 = old.Read();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->status, 200);
  EXPECT_TRUE(old.ClosedWithin(2s));
}

TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
  // The route is added before Start, while no server exists that could be reading the router.
  router_->HandleFunc("/hello", [](Request&, Response& res) { res.Text(200, "hello"); });
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "5");
  // Had body bytes followed, this next response would not parse.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto g = c.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "hello");
}

TEST_F(ServerTest, StreamsReaderBodies) {
  Start();
  auto r = RoundTrip(port_, "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), (3u << 20) - 10);
  // Checks every 4099th byte, 768 in all. 4099 leaves 17 when divided by 26, which shares no
  // factor with it, so the samples run through all letters. The first must be 'f', the letter at
  // offset 5.
  for (size_t i = 0; i < r->body.size(); i += 4099)
    ASSERT_EQ(r->body[i], static_cast<char>('a' + (i + 5) % 26)) << i;
}

TEST_F(ServerTest, SlowAndIdleClientsAreDropped) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  opts.idleTimeout = 300ms;
  Start(opts);

  // Three ways to stall: `silent` sends nothing, `partial` stops before the blank line that ends
  // the head, and `kept` finishes one request and then sends no more. The 3s waits are ten times
  // the timeouts, which leaves room for a slow machine.
  Client silent(port_);
  Client partial(port_);
  ASSERT_TRUE(partial.Send("GET /echo HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_TRUE(silent.ClosedWithin(3s));
  EXPECT_TRUE(partial.ClosedWithin(3s));

  Client kept(port_);
  ASSERT_TRUE(kept.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.Read());
  EXPECT_TRUE(kept.ClosedWithin(3s));
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInFlight) {
  Start();
  // One answered request leaves this connection open between requests, the idle state that
  // Shutdown is expected to end.
  Client idle(port_);
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());

  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Shutdown must not start before the handler is at the gate, or the request might not yet count
  // as in flight.
  gate_.AwaitWaiter();

  // Shutdown blocks, so it runs on another thread while this one watches the connections and later
  // opens the gate.
  auto done = std::async(std::launch::async,
                         [&] { return server_->Shutdown(std::chrono::steady_clock::now() + 10s); });
  EXPECT_TRUE(idle.ClosedWithin(3s));  // idle connections go at once
  // A timeout is the wanted result: Shutdown has not returned while the handler is held. The close
  // seen just before shows that it has begun.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  // A new client may fail to connect, or connect and get no answer; either will do.
  EXPECT_FALSE(Client(port_).Connected() &&
               RoundTrip(port_, "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));

  gate_.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  // The request did not ask for this; the server announces the close because it is shutting down.
  EXPECT_EQ(r->Header("Connection"), "close");
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  Start();
  Client busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  gate_.AwaitWaiter();
  // The gate stays shut, so the request cannot finish within the 100ms and an error must come
  // back. TearDown then frees the handler.
  auto st = server_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  EXPECT_FALSE(st);
}

TEST(ServerListen, PicksAFreePortAndReportsBindErrors) {
  auto handler = HandlerOf([](Request& req, Response& res) { res.Text(200, req.remoteAddr); });
  // With no port given the system chooses one, and Port() reports it after Start.
  Server first(":", handler);
  ASSERT_TRUE(first.Start());
  ASSERT_NE(first.Port(), 0);
  // All interfaces: an IPv4 client is reached too, and shows as IPv4.
  auto r = RoundTrip(first.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("127.0.0.1:", 0), 0u) << r->body;

  std::string addr = ":" + std::to_string(first.Port());
  Server second(addr, handler);
  auto st = second.Start();
  ASSERT_FALSE(st);
  // `first` still holds the port. The end of the message is the system's text for EADDRINUSE.
  EXPECT_EQ(st.error().Text(), "listen tcp " + addr + ": bind: Address already in use");
}

}  // namespace
}  // namespace httpd

// Handlers that read the request body while it arrives (kStreamBody).
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "httpd/router.hpp"
#include "httpd/server.hpp"
#include "tests/httpd/test_client.hpp"

namespace httpd {
namespace {

using namespace std::chrono_literals;
using httpd_test::Client;
using httpd_test::RoundTrip;

class StreamBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<Router>();
    // Reads the whole body in small pieces and echoes it with the number
    // of bytes of the largest piece, and the error text if a read failed.
    router_->HandleFunc(
        "PUT /read",
        [this](Request& req, Response& res) {
          std::string got;
          std::string failure;
          size_t largest = 0;
          if (req.bodyStream) {
            char buf[7];
            for (;;) {
              auto n = req.bodyStream->Read(buf);
              if (!n) {
                failure = n.error().Text();
                break;
              }
              if (*n == 0) break;
              largest = std::max(largest, *n);
              got.append(buf, *n);
            }
          }
          {
            std::lock_guard lock(mu_);
            lastFailure_ = failure;
          }
          res.headers.Set("X-Largest", std::to_string(largest));
          res.Text(200, got);
        },
        kStreamBody);
    // Refuses from the headers alone, reading nothing.
    router_->HandleFunc(
        "PUT /refuse", [](Request&, Response& res) { res.Text(413, "too large"); }, kStreamBody);
    // Reads a few bytes only.
    router_->HandleFunc(
        "PUT /some",
        [](Request& req, Response& res) {
          char buf[4];
          auto n = req.bodyStream->Read(buf);
          res.Text(200, n ? std::string(buf, *n) : n.error().Text());
        },
        kStreamBody);
    router_->HandleFunc("/echo", [](Request& req, Response& res) { res.Text(200, req.body); });
    server_ = std::make_unique<Server>("127.0.0.1:", router_, ServerOptions{.threads = 2});
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().Text();
    port_ = server_->Port();
  }

  std::string LastFailure() {
    std::lock_guard lock(mu_);
    return lastFailure_;
  }

  std::shared_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string lastFailure_;
};

TEST_F(StreamBodyTest, BodiesArriveInPiecesAndTheConnectionCarriesOn) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    const char* largest;  // no read gives more than the handler's buffer
  };
  const Case cases[] = {
      {"length", "PUT /read HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + big, big, "7"},
      {"chunked",
       "PUT /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
       "hello world", "7"},
      {"no body", "PUT /read HTTP/1.1\r\nHost: h\r\n\r\n", "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(LastFailure(), "");
    EXPECT_EQ(r->Header("X-Largest"), c.largest);
    EXPECT_FALSE(r->Has("Connection"));
    // The whole body was read, so the next request follows on the same
    // connection.
    ASSERT_TRUE(conn.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto next = conn.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(StreamBodyTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  // Reading: 100 Continue first, then the answer.
  Client reader(port_);
  ASSERT_TRUE(
      reader.Send("PUT /read HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                  "Expect: 100-continue\r\n\r\n"));
  auto interim = reader.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(reader.Send("abc"));
  auto r = reader.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc");

  // Refusing without reading: the final answer comes first, no 100, and the
  // connection closes since the body was never read.
  Client refused(port_);
  ASSERT_TRUE(
      refused.Send("PUT /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n"
                   "Expect: 100-continue\r\n\r\n"));
  auto no = refused.Read();
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 413);
  EXPECT_EQ(no->body, "too large");
  EXPECT_EQ(no->Header("Connection"), "close");
  EXPECT_TRUE(refused.ClosedWithin(3s));
}

// More than the server takes in one hand-over, and less than it drains
// before it closes.
TEST_F(StreamBodyTest, ABodyLeftUnreadClosesTheConnection) {
  Client c(port_);
  ASSERT_TRUE(c.Send("PUT /some HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n0123" +
                     std::string(999996, 'x')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(3s));
}

TEST_F(StreamBodyTest, APeerThatEndsEarlyIsAReadError) {
  Client c(port_);
  ASSERT_TRUE(c.Send("PUT /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123"));
  c.ShutdownWrite();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "0123");
  EXPECT_EQ(LastFailure(), "unexpected EOF");

  // A malformed chunk is the parser's error.
  auto bad = RoundTrip(port_,
                       "PUT /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "zz\r\nhello\r\n0\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "");
  EXPECT_EQ(LastFailure(), "bad chunk");
}

}  // namespace
}  // namespace httpd

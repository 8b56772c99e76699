/*
 * Exercises the server side of the WebSocket protocol: the answer to an upgrade request, the
 * encoding of outgoing frames and the reading of incoming ones. Incoming bytes come from
 * clientFrame, which builds masked frames by hand so that the reader is not checked against the
 * library's own encoder. They go through FrameReader::Feed, which calls back into a Recorder; a
 * test then compares the outcome, the list of events and, on failure, the close code. A reader
 * keeps state between Feed calls, so tests that split, pause or continue the input hold on to one
 * reader.
 */
#include "hearth/ws_frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hearth::ws {
namespace {

// A client frame: masked with a fixed key, FIN and opcode as given.
std::string clientFrame(uint8_t op, std::string_view payload, bool fin = true,
                        uint8_t extraBits = 0) {
  // A non-zero key makes the masked payload differ from the plain one, so a reader that forgot to
  // unmask would report the wrong text.
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  // FIN is the top bit, the reserved bits follow and the opcode fills the low four: a final text
  // frame starts with 0x81, and extraBits 0x40 sets the first reserved bit.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | extraBits | op));
  uint64_t n = payload.size();
  // The length takes the shortest form that holds it. 126 and 127 in the seven-bit field announce
  // a longer form, so only 0 to 125 fit there directly; 0x80 beside it is the mask bit.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    // Eight bytes, most significant first: for 65536 the shift is 16 at k = 5, which gives 0 0 0 0
    // 0 1 0 0.
    for (int k = 0; k < 8; ++k) f.push_back(static_cast<char>(n >> (56 - 8 * k)));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  // The key repeats every four bytes and starts again at its first byte in each frame, also in the
  // later fragments of a message.
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

// Flattens the callbacks into one list of strings, so a single comparison checks both their
// content and their order across kinds.
struct Recorder : FrameReader::Sink {
  std::vector<std::string> events;
  bool pauseAfterMessage = false;
  // The result steers the reader: false makes Feed stop after this message and return kPaused,
  // true lets it go on with the bytes it has.
  bool OnMessage(std::string m, bool binary) override {
    events.push_back((binary ? "binary:" : "text:") + m);
    return !pauseAfterMessage;
  }
  void OnPing(std::string_view p) override { events.push_back("ping:" + std::string(p)); }
  void OnPong() override { events.push_back("pong"); }
  // A close frame without a code is recorded as "close:none:", which keeps it apart from one with
  // a number.
  void OnClose(std::optional<uint16_t> code, std::string_view reason) override {
    events.push_back("close:" + (code ? std::to_string(*code) : std::string("none")) + ":" +
                     std::string(reason));
  }
};

// The key and answer are the worked example of RFC 6455, so this pins the hash and the Base64 step
// to a value from outside the library.
TEST(WsFrameTest, AcceptKeyOfTheSampleKey) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A request that passes every check; the refusal cases each spoil one thing in it. Connection
// holds a list with a capitalised token, so acceptance also needs a search through the list that
// ignores case.
httpd::Headers goodHeaders() {
  httpd::Headers h;
  h.Add("Host", "relay.example");
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("Upgrade", "websocket");
  h.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  h.Add("Sec-WebSocket-Version", "13");
  return h;
}

TEST(WsFrameTest, AcceptsAnUpgradeWithTheExactAnswer) {
  auto a = AnswerUpgrade(11, "GET", goodHeaders());
  ASSERT_TRUE(a.accepted);
  // Only the start is compared, because the Server field goes on with the Boost version, which may
  // change with the library.
  EXPECT_TRUE(a.response.starts_with(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: Boost.Beast/"))
      << a.response;
  EXPECT_TRUE(a.response.ends_with("\r\n\r\n"));
  // The first blank line is also the end of the answer: anything after it would be taken by the
  // client as the start of a frame.
  EXPECT_EQ(a.response.find("\r\n\r\n"), a.response.size() - 4);
}

TEST(WsFrameTest, RefusesBadUpgrades) {
  struct Case {
    const char* name;
    unsigned version;
    const char* method;
    const char* field;  // removed, or replaced when value is set
    const char* value;
    const char* status;
    const char* error;
  };
  // The version is written as major times ten plus minor, so 10 is HTTP/1.0, and the answer
  // repeats it in its status line. The long key is the valid one with a 25th character.
  const Case cases[] = {
      {"http 1.0", 10, "GET", nullptr, nullptr, "HTTP/1.0 400 Bad Request",
       "The WebSocket handshake was not HTTP/1.1"},
      {"post", 11, "POST", nullptr, nullptr, "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake method was not GET"},
      {"no host", 11, "GET", "Host", nullptr, "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake Host field is missing"},
      {"no upgrade token", 11, "GET", "Connection", "keep-alive", "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake Connection field is missing the upgrade token"},
      {"no upgrade", 11, "GET", "Upgrade", nullptr, "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake Upgrade field is missing"},
      {"other protocol", 11, "GET", "Upgrade", "h2c", "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake Upgrade field is missing the websocket token"},
      {"no key", 11, "GET", "Sec-WebSocket-Key", nullptr, "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake Sec-WebSocket-Key field is missing"},
      {"long key", 11, "GET", "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==x",
       "HTTP/1.1 400 Bad Request", "The WebSocket handshake Sec-WebSocket-Key field is invalid"},
      {"no version", 11, "GET", "Sec-WebSocket-Version", nullptr, "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake Sec-WebSocket-Version field is missing"},
      {"version 8", 11, "GET", "Sec-WebSocket-Version", "8", "HTTP/1.1 426 Upgrade Required",
       "The WebSocket handshake Sec-WebSocket-Version field is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = goodHeaders();
    // A field with a value is replaced and a field without one is removed; the rows for version
    // and method name no field and leave the headers whole.
    if (c.field && c.value)
      h.Set(c.field, c.value);
    else if (c.field)
      h.Del(c.field);
    auto a = AnswerUpgrade(c.version, c.method, h);
    EXPECT_FALSE(a.accepted);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.response.substr(0, a.response.find("\r\n")), c.status);
    EXPECT_NE(a.response.find("Content-Length: " + std::to_string(a.error.size()) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(a.response.ends_with("\r\n\r\n" + a.error));
    // Comparing two booleans checks both directions: the 426 answer must name the supported
    // version 13, and the 400 answers must not.
    EXPECT_EQ(a.response.find("Sec-WebSocket-Version: 13\r\n") != std::string::npos,
              std::string_view(c.status).starts_with("HTTP/1.1 426"));
  }
}

TEST(WsFrameTest, FrameHeadersAtTheLengthBoundaries) {
  struct Case {
    uint64_t len;
    std::vector<uint8_t> head;
  };
  // Server frames are unmasked, so the second byte is the bare length, 125 and not 0xfd. The rows
  // sit on both sides of each change of form: 126 is 0x007e in two bytes, 65536 needs eight.
  const Case cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0x00, 0x7e}},
      {65535, {0x81, 126, 0xff, 0xff}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // Ten bytes hold the longest unmasked header: two fixed bytes and an eight-byte length.
    uint8_t h[10];
    size_t n = EncodeFrameHeader(kText, c.len, h);
    EXPECT_EQ(std::vector<uint8_t>(h, h + n), c.head);
  }
  // 1009 is 0x03f1, sent high byte first as a two-byte payload. The explicit sizes here matter for
  // the next check, whose string ends in a zero byte.
  EXPECT_EQ(EncodeClose(1009), std::string("\x88\x02\x03\xf1", 4));
  EXPECT_EQ(EncodeClose(std::nullopt), std::string("\x88\x00", 2));
  // The literal is split because a hex escape takes as many hex digits as follow: unsplit, the
  // "ab" would be read as part of \x02.
  EXPECT_EQ(EncodeFrame(kPong, "ab"), std::string("\x8a\x02"
                                                  "ab",
                                                  4));
}

TEST(WsFrameTest, ReadsMessagesOfEveryLengthFedByteByByteOrAtOnce) {
  for (size_t len : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(len);
    std::string text(len, 'a');
    // The short binary frame behind the first shows that the reader finds the exact end of a
    // frame; one byte too many or too few would spoil it.
    std::string bytes = clientFrame(kText, text) + clientFrame(kBinary, "b");
    for (bool whole : {true, false}) {
      FrameReader r(512000);
      Recorder rec;
      if (whole) {
        EXPECT_EQ(r.Feed(bytes, rec), FrameReader::Outcome::kNeedMore);
      } else {
        // Feeding single bytes cuts the header, the key and the payload at every possible place.
        // ASSERT stops at the first wrong outcome instead of reporting it for thousands of bytes.
        for (char c : bytes)
          ASSERT_EQ(r.Feed(std::string_view(&c, 1), rec), FrameReader::Outcome::kNeedMore);
      }
      ASSERT_EQ(rec.events.size(), 2u);
      EXPECT_EQ(rec.events[0], "text:" + text);
      EXPECT_EQ(rec.events[1], "binary:b");
      EXPECT_EQ(r.Buffered(), 0u);
    }
  }
}

TEST(WsFrameTest, FragmentsAndControlFramesBetweenThem) {
  FrameReader r(512000);
  Recorder rec;
  // Control frames may stand between fragments and are reported at once, so the ping and pong come
  // before the text that began earlier. The two bytes of the é arrive in different fragments, so
  // UTF-8 checking has to carry over from one to the next. The close payload 0x03e8 is code 1000.
  std::string bytes = clientFrame(kText, "[\"EV", false) + clientFrame(kPing, "hi") +
                      clientFrame(kContinuation, "\xc3", false) +  // é split across frames
                      clientFrame(kPong, "") + clientFrame(kContinuation, "\xa9\"]") +
                      clientFrame(kClose, std::string("\x03\xe8"
                                                      "bye",
                                                      5));
  EXPECT_EQ(r.Feed(bytes, rec), FrameReader::Outcome::kClosed);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"ping:hi", "pong", "text:[\"EV\xc3\xa9\"]",
                                                  "close:1000:bye"}));
  // Closing is final: later input gives kClosed again and adds no event.
  EXPECT_EQ(r.Feed(clientFrame(kText, "late"), rec), FrameReader::Outcome::kClosed);
  EXPECT_EQ(rec.events.size(), 4u);
}

TEST(WsFrameTest, PausesAfterAMessageAndGoesOn) {
  FrameReader r(512000);
  Recorder rec;
  rec.pauseAfterMessage = true;
  std::string bytes = clientFrame(kText, "one") + clientFrame(kText, "two");
  // Both frames are handed over at once, yet only the first is reported; the reader has to keep
  // the second itself, as the caller does not pass it again.
  EXPECT_EQ(r.Feed(bytes, rec), FrameReader::Outcome::kPaused);
  EXPECT_EQ(rec.events, std::vector<std::string>{"text:one"});
  rec.pauseAfterMessage = false;
  // An empty feed is how a caller resumes after a pause: it works through the bytes already held.
  EXPECT_EQ(r.Feed({}, rec), FrameReader::Outcome::kNeedMore);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"text:one", "text:two"}));
}

TEST(WsFrameTest, ProtocolFaultsFailWithTheirCloseCode) {
  std::string unmasked = clientFrame(kText, "x");
  // Clears the mask bit only; the length stays 1 and the key bytes stay in place.
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7f);
  std::string longForm = clientFrame(kText, std::string(200, 'a'));
  // A payload of 200 bytes uses the 16-bit form, so bytes 2 and 3 hold the length and can be
  // overwritten with one that would have fitted in seven bits.
  longForm[2] = 0;
  longForm[3] = 100;  // 100 written in the 16-bit form
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t code;
  };
  // 1002 stands for broken framing, 1007 for text that is not UTF-8 and 1009 for too much data. A
  // bad close reason counts as 1002, not 1007. The truncated text is a valid beginning that
  // becomes wrong only because the message ends, while a bad first fragment fails without waiting
  // for the rest. The limit applies to the sum of the fragments: 512000 + 1 fails.
  const Case cases[] = {
      {"unmasked", unmasked, 1002},
      {"reserved bit", clientFrame(kText, "x", true, 0x40), 1002},
      {"reserved opcode", clientFrame(0x3, "x"), 1002},
      {"reserved control opcode", clientFrame(0xB, "x"), 1002},
      {"continuation first", clientFrame(kContinuation, "x"), 1002},
      {"text inside a fragmented message", clientFrame(kText, "a", false) + clientFrame(kText, "b"),
       1002},
      {"fragmented ping", clientFrame(kPing, "x", false), 1002},
      {"long ping", clientFrame(kPing, std::string(126, 'p')), 1002},
      {"non-canonical length", longForm, 1002},
      {"close of one byte", clientFrame(kClose, "\x03"), 1002},
      {"close code 1005", clientFrame(kClose, "\x03\xed"), 1002},
      {"close reason not utf-8", clientFrame(kClose, "\x03\xe8\xff"), 1002},
      {"text not utf-8", clientFrame(kText, "ab\xff"), 1007},
      {"overlong encoding", clientFrame(kText, "\xc0\xaf"), 1007},
      {"surrogate", clientFrame(kText, "\xed\xa0\x80"), 1007},
      {"truncated at the end", clientFrame(kText, "\xe2\x82"), 1007},
      {"bad utf-8 in a first fragment", clientFrame(kText, "\xff", false), 1007},
      {"one byte over the limit", clientFrame(kText, std::string(512001, 'x')), 1009},
      {"fragments over the limit",
       clientFrame(kText, std::string(512000, 'x'), false) + clientFrame(kContinuation, "y"), 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader r(512000);
    Recorder rec;
    EXPECT_EQ(r.Feed(c.bytes, rec), FrameReader::Outcome::kFailed);
    EXPECT_EQ(r.FailCode(), c.code);
    // Nothing reaches the sink from a faulty input, not even the close frame whose code or reason
    // is bad.
    EXPECT_TRUE(rec.events.empty());
  }
}

TEST(WsFrameTest, TooBigFailsOnTheHeaderAndTheLimitItselfPasses) {
  FrameReader r(512000);
  Recorder rec;
  // The limit is inclusive: exactly 512000 bytes are delivered, and the same reader then meets the
  // oversized frame.
  EXPECT_EQ(r.Feed(clientFrame(kText, std::string(512000, 'x')), rec),
            FrameReader::Outcome::kNeedMore);
  ASSERT_EQ(rec.events.size(), 1u);
  // Only the header of the oversized frame has arrived.
  std::string big = clientFrame(kText, std::string(512001, 'x')).substr(0, 14);
  // The 14 bytes are two fixed ones, eight of length and four of key. With no payload byte
  // present, the failure must come from the announced length, before anything is buffered for it.
  EXPECT_EQ(r.Feed(big, rec), FrameReader::Outcome::kFailed);
  EXPECT_EQ(r.FailCode(), 1009);
}

}  // namespace
}  // namespace hearth::ws

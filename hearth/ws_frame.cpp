/*
 * Builds and parses the bytes of the server side of the WebSocket protocol without touching a
 * socket. An upgrade request runs through a fixed chain of checks and comes back as a complete
 * HTTP response, either a refusal or a 101 with the accept value. Incoming bytes enter through
 * Feed, which cuts them into frames, keeps an incomplete rest for the next call and hands messages
 * and control frames to the sink. A close frame or a failure ends the reader for good: later calls
 * repeat that outcome and parse nothing.
 */
#include "hearth/ws_frame.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

#include <openssl/evp.h>

#include <boost/beast/version.hpp>

namespace hearth::ws {
namespace {

// Fixed by RFC 6455. The client appends the same text to its key and compares the hashes, so with
// any other value it would reject the handshake.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Clients see the same Server field as before the framing was our own.
constexpr std::string_view kServerField = BOOST_BEAST_VERSION_STRING;
// The longest key accepted: the base64 form of 16 bytes.
constexpr size_t kMaxKeyChars = 24;

// Whether a comma-separated field value lists the token.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Compares whole list items without case, so "keep-alive, Upgrade" lists "upgrade" but
    // "upgrades" does not. Without a comma, substr takes all that is left.
    if (base::EqualFoldASCII(base::TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The version is one number with the minor digit last: 11 gives "HTTP/1.1".
std::string statusLine(unsigned version, std::string_view status) {
  std::string s = "HTTP/";
  s += std::to_string(version / 10);
  s += '.';
  s += std::to_string(version % 10);
  s += ' ';
  s += status;
  s += "\r\n";
  return s;
}

// The reason is used twice, as the error for the caller and as the response body that
// Content-Length measures.
UpgradeAnswer refuse(unsigned version, bool upgradeRequired, std::string_view why) {
  UpgradeAnswer a;
  a.error = why;
  if (upgradeRequired) {
    a.response = statusLine(version, "426 Upgrade Required");
    a.response += "Sec-WebSocket-Version: 13\r\n";
  } else {
    a.response = statusLine(version, "400 Bad Request");
  }
  a.response += "Content-Length: " + std::to_string(why.size()) + "\r\n";
  a.response += "Server: ";
  a.response += kServerField;
  a.response += "\r\n\r\n";
  a.response += why;
  return a;
}

bool validCloseCode(uint16_t c) {
  if (c >= 1000 && c <= 1003) return true;
  // The gap before 1007 is deliberate in the protocol: 1005 and 1006 describe conditions an
  // endpoint reports locally and must not appear in a frame.
  if (c >= 1007 && c <= 1013) return true;
  return c >= 3000 && c <= 4999 ? true : c >= 5000;
}

// Appends to out instead of replacing it, so that fragments collect in one string. The key index
// starts at 0 on each call because every frame carries its own key, applied from its first payload
// byte.
void unmask(std::string& out, std::string_view in, const uint8_t key[4]) {
  size_t base = out.size();
  out.resize(base + in.size());
  for (size_t i = 0; i < in.size(); ++i)
    out[base + i] = static_cast<char>(static_cast<uint8_t>(in[i]) ^ key[i & 3]);
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  std::string input(key);
  input += kAcceptGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  // The added byte is for the NUL that EVP_EncodeBlock writes but leaves out of n. A SHA-1 digest
  // of 20 bytes gives 28 characters.
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The first check that fails decides the answer, so a request with several faults reports just the
// earliest one.
UpgradeAnswer AnswerUpgrade(unsigned httpVersion, std::string_view method,
                            const httpd::Headers& headers) {
  // The checks and their order are the ones clients have always seen.
  if (httpVersion != 11)
    return refuse(httpVersion, false, "The WebSocket handshake was not HTTP/1.1");
  if (method != "GET")
    return refuse(httpVersion, false, "The WebSocket handshake method was not GET");
  if (!headers.Has("Host"))
    return refuse(httpVersion, false, "The WebSocket handshake Host field is missing");
  if (!headers.Has("Connection"))
    return refuse(httpVersion, false, "The WebSocket handshake Connection field is missing");
  if (!hasToken(headers.Get("Connection"), "upgrade"))
    return refuse(httpVersion, false,
                  "The WebSocket handshake Connection field is missing the upgrade token");
  if (!headers.Has("Upgrade"))
    return refuse(httpVersion, false, "The WebSocket handshake Upgrade field is missing");
  if (!hasToken(headers.Get("Upgrade"), "websocket"))
    return refuse(httpVersion, false,
                  "The WebSocket handshake Upgrade field is missing the websocket token");
  if (!headers.Has("Sec-WebSocket-Key"))
    return refuse(httpVersion, false, "The WebSocket handshake Sec-WebSocket-Key field is missing");
  std::string_view key = headers.Get("Sec-WebSocket-Key");
  if (key.size() > kMaxKeyChars)
    return refuse(httpVersion, false, "The WebSocket handshake Sec-WebSocket-Key field is invalid");
  if (!headers.Has("Sec-WebSocket-Version"))
    return refuse(httpVersion, false,
                  "The WebSocket handshake Sec-WebSocket-Version field is missing");
  // The one refusal sent as 426: its response names version 13, so the client learns what to retry
  // with.
  if (headers.Get("Sec-WebSocket-Version") != "13")
    return refuse(httpVersion, true,
                  "The WebSocket handshake Sec-WebSocket-Version field is invalid");
  UpgradeAnswer a;
  a.accepted = true;
  a.response = statusLine(httpVersion, "101 Switching Protocols");
  a.response += "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: ";
  a.response += AcceptKey(key);
  a.response += "\r\nServer: ";
  a.response += kServerField;
  a.response += "\r\n\r\n";
  return a;
}

size_t EncodeFrameHeader(Opcode op, uint64_t payloadLen, uint8_t out[kMaxFrameHeader]) {
  // 0x80 is the FIN bit, so a text frame starts with 0x81. The second byte stays below 0x80 in all
  // three forms, which leaves the mask bit clear, as a server's frame needs.
  out[0] = static_cast<uint8_t>(0x80 | op);
  if (payloadLen < 126) {
    out[1] = static_cast<uint8_t>(payloadLen);
    return 2;
  }
  // The marker 126 announces a two-byte length, high byte first: 300 (0x012C) is written as 126,
  // 0x01, 0x2C.
  if (payloadLen < 65536) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payloadLen >> 8);
    out[3] = static_cast<uint8_t>(payloadLen);
    return 4;
  }
  out[1] = 127;
  // Eight bytes, high byte first: for 65536 they are all zero but the sixth, which is 1.
  for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<uint8_t>(payloadLen >> (56 - 8 * k));
  return 10;
}

std::string EncodeFrame(Opcode op, std::string_view payload) {
  uint8_t h[10];
  size_t n = EncodeFrameHeader(op, payload.size(), h);
  std::string f(reinterpret_cast<char*>(h), n);
  f += payload;
  return f;
}

std::string EncodeClose(std::optional<uint16_t> code, std::string_view reason) {
  std::string payload;
  if (code) {
    // The code goes high byte first: 1000 (0x03E8) becomes 0x03, 0xE8.
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    // A control frame holds at most 125 bytes and the code takes two of them, which leaves 123.
    payload += reason.substr(0, 123);
  }
  return EncodeFrame(kClose, payload);
}

// Frees the buffers, so views into them are dead afterwards; callers must return at once. The
// nonzero code is also what lets Feed tell a failure from a close later on.
FrameReader::Outcome FrameReader::fail(uint16_t code) {
  failCode_ = code;
  done_ = true;
  bufs_.reset();
  return Outcome::kFailed;
}

FrameReader::Outcome FrameReader::Feed(std::string_view bytes, Sink& sink) {
  if (done_) return failCode_ ? Outcome::kFailed : Outcome::kClosed;
  // With nothing held over, frames are parsed straight from the caller's bytes without a copy.
  // Otherwise the new bytes must join the held ones first, as a frame may span both.
  const bool own = bufs_ && !bufs_->pending.empty();
  if (own) bufs_->pending.append(bytes);
  std::string_view data = own ? std::string_view(bufs_->pending) : bytes;
  size_t pos = 0;
  Outcome result = Outcome::kNeedMore;
  while (pos < data.size()) {
    size_t used = 0;
    auto r = frame(data.substr(pos), used, sink);
    if (r && (*r == Outcome::kFailed || *r == Outcome::kClosed)) return *r;  // buffers gone
    pos += used;
    // No progress means an incomplete frame, which needs more bytes.
    if (used == 0) break;
    if (r) {
      result = *r;  // paused
      break;
    }
  }
  if (own) {
    bufs_->pending.erase(0, pos);
    // Erasing keeps the capacity; the swap gives the memory back.
    if (bufs_->pending.empty()) std::string().swap(bufs_->pending);
  } else if (pos < data.size()) {
    // The caller's bytes may be gone after this call, so the unread rest is copied.
    bufs().pending.assign(data.substr(pos));
  }
  // The message check matters: between two fragments pending can be empty while message still
  // holds text.
  if (bufs_ && bufs_->pending.empty() && bufs_->message.empty()) bufs_.reset();
  return result;
}

std::optional<FrameReader::Outcome> FrameReader::frame(std::string_view data, size_t& used,
                                                       Sink& sink) {
  used = 0;
  if (data.size() < 2) return std::nullopt;
  auto b0 = static_cast<uint8_t>(data[0]), b1 = static_cast<uint8_t>(data[1]);
  bool fin = b0 & 0x80, rsv = b0 & 0x70, masked = b1 & 0x80;
  uint8_t op = b0 & 0x0F;
  uint64_t len = b1 & 0x7F;
  switch (op) {
    case kText:
    case kBinary:
      // A new message may not start until the fragmented one in progress has ended.
      if (inMessage_ || rsv) return fail(kCloseProtocolError);
      break;
    case kContinuation:
      if (!inMessage_ || rsv) return fail(kCloseProtocolError);
      break;
    case kClose:
    case kPing:
    case kPong:
      // Control frames cannot be fragmented, and the limit of 125 also rules out both extended
      // length forms for them.
      if (!fin || len > 125 || rsv) return fail(kCloseProtocolError);
      break;
    default:
      return fail(kCloseProtocolError);  // reserved opcode
  }
  if (!masked) return fail(kCloseProtocolError);
  // Two fixed bytes, the extended length and the four-byte mask key: 6, 8 or 14 bytes in all.
  size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
  if (data.size() < head) return std::nullopt;
  if (len == 126) {
    len = (uint64_t{static_cast<uint8_t>(data[2])} << 8) | static_cast<uint8_t>(data[3]);
    if (len < 126) return fail(kCloseProtocolError);  // not the shortest form
  } else if (len == 127) {
    len = 0;
    for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<uint8_t>(data[2 + k]);
    if (len < 65536) return fail(kCloseProtocolError);
  }
  if (op == kText || op == kBinary || op == kContinuation) {
    // Tested before the payload has arrived, so that an oversized message is refused from its
    // header instead of being buffered. Testing len first keeps max_ - len from wrapping; with a
    // limit of 100 and 80 bytes held, a fragment of 21 fails.
    uint64_t have = op == kContinuation && bufs_ ? bufs_->message.size() : 0;
    if (len > max_ || have > max_ - len) return fail(kCloseTooBig);
  }
  if (data.size() - head < len) return std::nullopt;
  uint8_t key[4];
  for (int k = 0; k < 4; ++k) key[k] = static_cast<uint8_t>(data[head - 4 + k]);
  std::string_view payload = data.substr(head, len);
  // Set before the payload is handled, so that a frame whose message pauses the reader still
  // counts as consumed and is not delivered twice.
  used = head + len;

  switch (op) {
    case kText:
    case kBinary:
      if (fin) {
        std::string msg;
        unmask(msg, payload, key);
        // The valid prefix must cover the whole text: a character cut off at the end fails here,
        // as no later fragment can complete it.
        if (op == kText && base::ValidUTF8Prefix(msg) != msg.size()) return fail(kCloseBadPayload);
        if (!sink.OnMessage(std::move(msg), op == kBinary)) return Outcome::kPaused;
        return std::nullopt;
      }
      inMessage_ = true;
      messageOp_ = op;
      checked_ = 0;
      // The first fragment is stored and checked by the same code as those that follow.
      [[fallthrough]];
    case kContinuation: {
      // When payload points into pending, the buffers already exist, so this call does not replace
      // them and the view stays valid.
      std::string& message = bufs().message;
      unmask(message, payload, key);
      if (messageOp_ == kText) {
        auto ok = base::ValidUTF8Prefix(std::string_view(message).substr(checked_));
        if (!ok) return fail(kCloseBadPayload);
        // A character may be split between fragments. If one ends in 0xC3 and the next begins with
        // 0xA9, checked_ stops before 0xC3 and the next check starts there again.
        checked_ += *ok;
        if (fin && checked_ != message.size()) return fail(kCloseBadPayload);
      }
      if (!fin) return std::nullopt;
      // The reader is put back to its state between messages before the sink runs. The explicit
      // empty string is needed because a moved-from string has no guaranteed content.
      std::string msg = std::move(message);
      message = std::string();
      inMessage_ = false;
      checked_ = 0;
      if (!sink.OnMessage(std::move(msg), messageOp_ == kBinary)) return Outcome::kPaused;
      return std::nullopt;
    }
    // Pings and pongs may arrive between fragments, so these cases leave the message state alone.
    case kPing: {
      std::string p;
      unmask(p, payload, key);
      sink.OnPing(p);
      return std::nullopt;
    }
    case kPong:
      sink.OnPong();
      return std::nullopt;
    default: {  // close
      std::string p;
      unmask(p, payload, key);
      // The payload is either empty or starts with a two-byte code, so a single byte is malformed.
      if (p.size() == 1) return fail(kCloseProtocolError);
      std::optional<uint16_t> code;
      std::string_view reason;
      if (p.size() >= 2) {
        code =
            static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
        if (!validCloseCode(*code)) return fail(kCloseProtocolError);
        reason = std::string_view(p).substr(2);
        if (base::ValidUTF8Prefix(reason) != reason.size()) return fail(kCloseProtocolError);
      }
      done_ = true;
      bufs_.reset();
      sink.OnClose(code, reason);
      return Outcome::kClosed;
    }
  }
}

}  // namespace hearth::ws

#pragma once
// Server-side WebSocket framing (RFC 6455) without any I/O: the answer to an
// upgrade request, an incremental reader of client frames and the writers of
// server frames. No extensions are offered, so the reserved bits are never
// in use. connection.cpp drives these over the socket; keeping them pure
// lets the tests feed them bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.hpp"

namespace hearth::ws {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the reader fails with.
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseBadPayload = 1007;
constexpr uint16_t kCloseTooBig = 1009;

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

// What to answer an upgrade request: the whole HTTP response, and when the
// request is refused (400, or 426 for another protocol version) the reason.
struct UpgradeAnswer {
  bool accepted = false;
  std::string response;
  std::string error;  // empty when accepted
};
UpgradeAnswer AnswerUpgrade(unsigned httpVersion, std::string_view method,
                            const httpd::Headers& headers);

// A whole unmasked server frame (FIN set) with this opcode and payload.
std::string EncodeFrame(Opcode op, std::string_view payload);
// The header alone of such a frame; returns its length (2, 4 or 10).
constexpr size_t kMaxFrameHeader = 10;
size_t EncodeFrameHeader(Opcode op, uint64_t payloadLen, uint8_t out[kMaxFrameHeader]);
// A close frame; without a code its payload is empty.
std::string EncodeClose(std::optional<uint16_t> code, std::string_view reason = {});

// Reads client frames fed to it in pieces of any size and assembles
// messages. Only the bytes of an incomplete frame and of an incomplete
// fragmented message are kept between calls.
class FrameReader {
 public:
  class Sink {
   public:
    // A whole message; false pauses the reader after it.
    virtual bool OnMessage(std::string message, bool binary) = 0;
    virtual void OnPing(std::string_view payload) = 0;
    virtual void OnPong() = 0;
    // A close frame: its code (none when the payload was empty) and reason.
    // The reader stops after it.
    virtual void OnClose(std::optional<uint16_t> code, std::string_view reason) = 0;

   protected:
    ~Sink() = default;
  };

  enum class Outcome {
    kNeedMore,  // every complete frame was handled
    kPaused,    // the sink asked to stop; Feed({}) goes on
    kClosed,    // a close frame arrived
    kFailed,    // the peer broke the protocol; see FailCode()
  };

  // Messages longer than maxMessage bytes fail with 1009.
  explicit FrameReader(uint64_t maxMessage) : max_(maxMessage) {}

  Outcome Feed(std::string_view bytes, Sink& sink);
  uint16_t FailCode() const { return failCode_; }
  // Bytes held for an incomplete frame or message.
  size_t Buffered() const { return bufs_ ? bufs_->pending.size() + bufs_->message.size() : 0; }

 private:
  Outcome fail(uint16_t code);
  // Handles one frame at the start of data; sets used to its length, or 0
  // when the frame is incomplete.
  std::optional<Outcome> frame(std::string_view data, size_t& used, Sink& sink);

  // Only while something is held: a reader between messages keeps none.
  struct Buffers {
    std::string pending;  // the start of an incomplete frame
    std::string message;  // fragments of the message being assembled
  };
  Buffers& bufs() {
    if (!bufs_) bufs_ = std::make_unique<Buffers>();
    return *bufs_;
  }

  uint64_t max_;
  std::unique_ptr<Buffers> bufs_;
  size_t checked_ = 0;  // message bytes known to be valid UTF-8
  uint8_t messageOp_ = 0;
  bool inMessage_ = false;
  bool done_ = false;
  uint16_t failCode_ = 0;
};

}  // namespace hearth::ws

// The incremental frame reader on any byte stream. The input starts with a
// small header: the message size limit (2 bytes, little endian), a seed for
// the piece sizes and a pause pattern; the rest is the stream. The stream is
// read once at once and once in pieces: both readers must report the same
// messages, control frames, outcome and buffered bytes, and what they report
// must keep the protocol's limits.

#include <string>
#include <vector>

#include "hearth/ws_frame.hpp"
#include "tests/fuzz/check.hpp"

namespace {

using hearth::ws::FrameReader;

struct Recorder : FrameReader::Sink {
  uint64_t maxMessage = 0;
  uint8_t pausePattern = 0;
  size_t messages = 0;
  std::vector<std::string> events;

  bool OnMessage(std::string m, bool binary) override {
    fuzz::Check(m.size() <= maxMessage, "a message keeps the size limit");
    if (!binary) fuzz::Check(fuzz::ValidUTF8(m), "a text message is valid UTF-8");
    events.push_back((binary ? "binary:" : "text:") + m);
    return (pausePattern >> (messages++ % 8) & 1) == 0;
  }
  void OnPing(std::string_view p) override {
    fuzz::Check(p.size() <= 125, "a ping payload fits a control frame");
    events.push_back("ping:" + std::string(p));
  }
  void OnPong() override { events.push_back("pong"); }
  void OnClose(std::optional<uint16_t> code, std::string_view reason) override {
    fuzz::Check(code || reason.empty(), "a reason comes with a code");
    fuzz::Check(fuzz::ValidUTF8(reason), "a close reason is valid UTF-8");
    events.push_back("close:" + (code ? std::to_string(*code) : std::string("-")) + ":" +
                     std::string(reason));
  }
};

// Feeds one piece and, like the connection, goes on after each pause.
FrameReader::Outcome feed(FrameReader& r, std::string_view piece, Recorder& sink) {
  auto out = r.Feed(piece, sink);
  while (out == FrameReader::Outcome::kPaused) out = r.Feed({}, sink);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t maxMessage = data[0] | data[1] << 8;
  uint32_t rng = data[2] | 0x100;
  const uint8_t pausePattern = data[3];
  const std::string_view stream = fuzz::Text(data + 4, size - 4);

  Recorder whole, pieces;
  whole.maxMessage = pieces.maxMessage = maxMessage;
  whole.pausePattern = pieces.pausePattern = pausePattern;

  FrameReader a(maxMessage), b(maxMessage);
  const auto outA = feed(a, stream, whole);
  auto outB = FrameReader::Outcome::kNeedMore;
  for (size_t pos = 0; pos < stream.size();) {
    rng = rng * 1103515245 + 12345;
    size_t n = std::min<size_t>(stream.size() - pos, 1 + (rng >> 16) % 16);
    outB = feed(b, stream.substr(pos, n), pieces);
    pos += n;
  }
  if (stream.empty()) outB = feed(b, {}, pieces);

  fuzz::Check(whole.events == pieces.events, "pieces give the same events as the whole stream");
  fuzz::Check(outA == outB, "pieces give the same outcome");
  fuzz::Check(a.FailCode() == b.FailCode(), "pieces give the same close code");
  fuzz::Check(a.Buffered() == b.Buffered(), "pieces leave the same bytes buffered");
  if (outA == FrameReader::Outcome::kFailed || outA == FrameReader::Outcome::kClosed)
    fuzz::Check(a.Buffered() == 0, "a finished reader holds nothing");
  return 0;
}

/*
 * A WebSocket that keeps its output in memory as text, so a test can drive the relay through a
 * real connection object and then read what the client would have received.
 */
#pragma once
// A connection without a network: records the frames sent to it.

#include <mutex>
#include <string>
#include <vector>

#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"

namespace hearth::testing {

class FakeSocket : public WebSocket {
 public:
  FakeSocket(std::shared_ptr<Relay> relay, const httpd::Request& req = {})
      : WebSocket(std::move(relay), req) {}

  static std::shared_ptr<FakeSocket> Connect(const std::shared_ptr<Relay>& relay,
                                             httpd::Request req = {}) {
    auto ws = std::make_shared<FakeSocket>(relay, std::move(req));
    // The constructor alone does not join the relay; tests that need a joined connection come
    // through here.
    ws->joinRelay();
    return ws;
  }

  void WriteFrame(Frame frame) override {
    // Broadcasts on several threads may write to one socket at once.
    std::lock_guard lock(mu_);
    frames_.push_back(frame.Text());
  }
  void Close() override { cleanup(); }

  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::string> TakeFrames() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

}  // namespace hearth::testing

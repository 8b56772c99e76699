#pragma once

#include <memory>
#include <string>

namespace hearth {

// The text of one outgoing text frame, final (encoded, line feed included),
// in two parts sent back to back: the frame's own `head`, and a `body` that
// many frames may share, such as an event's JSON sent to every
// subscription it matches. Either may be empty.
struct Frame {
  std::string head;
  std::shared_ptr<const std::string> body;

  size_t Size() const { return head.size() + (body ? body->size() : 0); }
  std::string Text() const { return body ? head + *body : head; }
};

}  // namespace hearth

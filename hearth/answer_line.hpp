#pragma once
// The answers of one connection's messages, kept in the order the messages
// came while some of them wait for the store: each message that may be
// overtaken takes a place in line, and fills it, once and from any thread,
// with the work that answers it (its OK, follow-ups and broadcast). Filled
// places at the front run in order, one at a time.
//
// Thread-safety: every member may be called from any thread; Take must be
// called in message order (the connection takes places from its message
// jobs, which run one at a time).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.hpp"

namespace hearth {

class AnswerLine {
 public:
  // The next place, behind every place taken before.
  uint64_t Take();
  // Fills place `n` with `answer`; `keep` is released once the answer has
  // run (a reference the caller must not drop on its own thread). True when
  // the caller must now call RunReady: `n` is at the front and nobody is
  // running the line.
  bool Fill(uint64_t n, std::function<void()> answer, std::shared_ptr<void> keep = nullptr);
  // Runs the filled places at the front in order until the front is not
  // filled; called by the one caller that Fill told to. `ran` is called
  // after each answer, once its captures are gone. Answers run without the
  // line's lock held.
  void RunReady(const std::function<void()>& ran = {});

 private:
  struct Place {
    std::function<void()> answer;  // empty until filled
    std::shared_ptr<void> keep;
  };
  base::Mutex mu_;
  std::vector<Place> places_ GUARDED_BY(mu_);  // the line, front first
  uint64_t front_ GUARDED_BY(mu_) = 0;         // the number of places_[0]
  bool running_ GUARDED_BY(mu_) = false;       // a RunReady is in progress
};

}  // namespace hearth

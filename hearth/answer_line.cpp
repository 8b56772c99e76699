#include "hearth/answer_line.hpp"

#include <utility>

namespace hearth {

uint64_t AnswerLine::Take() {
  base::MutexLock lock(mu_);
  places_.emplace_back();
  return front_ + places_.size() - 1;
}

bool AnswerLine::Fill(uint64_t n, std::function<void()> answer, std::shared_ptr<void> keep) {
  base::MutexLock lock(mu_);
  Place& p = places_[n - front_];
  p.answer = std::move(answer);
  p.keep = std::move(keep);
  if (n != front_ || running_) return false;
  running_ = true;
  return true;
}

void AnswerLine::RunReady(const std::function<void()>& ran) {
  for (;;) {
    Place next;
    {
      base::MutexLock lock(mu_);
      if (places_.empty() || !places_.front().answer) {
        running_ = false;
        // A burst's line gives its room back once it has run.
        if (places_.empty()) std::vector<Place>().swap(places_);
        return;
      }
      next = std::move(places_.front());
      places_.erase(places_.begin());
      ++front_;
    }
    next.answer();
    next = {};
    if (ran) ran();
  }
}

}  // namespace hearth

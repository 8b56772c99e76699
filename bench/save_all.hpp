#pragma once
// Stores many events through a tenant's store as pipelining clients do:
// at most `inflight` saves wait for their commit at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "nostr/event.hpp"
#include "pylon/store/store.hpp"

namespace bench {

// Saves `events`; each save's time from the call to its answer goes into
// `latencies` (ms) when given. Failures other than duplicates are counted
// and said on standard error.
inline void SaveAll(pylon::EventStore& store, const std::vector<nostr::Event>& events,
                    int64_t inflight, std::vector<double>* latencies = nullptr) {
  std::mutex mu;
  std::condition_variable cv;
  int64_t out = 0;
  std::atomic<int64_t> failed{0};
  if (latencies) latencies->assign(events.size(), 0);
  for (size_t i = 0; i < events.size(); ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return out < inflight; });
      ++out;
    }
    const auto start = std::chrono::steady_clock::now();
    store.SaveEventAsync(events[i], [&, i, start](base::Status st) {
      if (!st && !st.error().Is(pylon::ErrDupEvent())) failed.fetch_add(1);
      if (latencies)
        (*latencies)[i] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
      std::lock_guard lock(mu);
      --out;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return out == 0; });
  if (failed.load() > 0) fmt::print(stderr, "{} saves failed\n", failed.load());
}

}  // namespace bench

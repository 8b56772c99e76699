#include "hearth/answer_line.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hearth {
namespace {

// Places filled out of order run in the order they were taken, each once,
// and only the fill that makes the front ready asks for a run.
TEST(AnswerLine, AnswersRunInTheOrderThePlacesWereTaken) {
  AnswerLine line;
  std::vector<int> ran;
  uint64_t a = line.Take(), b = line.Take(), c = line.Take();
  EXPECT_FALSE(line.Fill(c, [&] { ran.push_back(3); }));
  EXPECT_FALSE(line.Fill(b, [&] { ran.push_back(2); }));
  ASSERT_TRUE(line.Fill(a, [&] { ran.push_back(1); }));
  int counted = 0;
  line.RunReady([&] { ++counted; });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(counted, 3);

  // A place taken after the line ran empty is the front at once.
  uint64_t d = line.Take();
  ASSERT_TRUE(line.Fill(d, [&] { ran.push_back(4); }));
  line.RunReady();
  EXPECT_EQ(ran.back(), 4);
}

// Fills from many threads while one runner at a time drains: every answer
// runs once, in order, and its kept reference is gone once it counted.
TEST(AnswerLine, ConcurrentFillsKeepTheOrder) {
  AnswerLine line;
  constexpr int kPlaces = 2000;
  std::vector<uint64_t> places;
  for (int i = 0; i < kPlaces; ++i) places.push_back(line.Take());
  std::vector<int> ran;
  std::atomic<int> runners{0}, worst{0};
  auto keep = std::make_shared<int>(0);
  std::atomic<bool> keptAfterRun{false};
  auto fill = [&](int from) {
    for (int i = from; i < kPlaces; i += 4) {
      std::shared_ptr<void> k = keep;
      if (line.Fill(
              places[i], [&ran, i] { ran.push_back(i); }, std::move(k))) {
        int now = ++runners;
        if (now > worst) worst = now;
        line.RunReady([&] {
          if (ran.size() == kPlaces && keep.use_count() > 1) keptAfterRun = true;
        });
        --runners;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(fill, t);
  for (auto& th : threads) th.join();
  ASSERT_EQ(ran.size(), static_cast<size_t>(kPlaces));
  for (int i = 0; i < kPlaces; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_EQ(worst.load(), 1);
  EXPECT_FALSE(keptAfterRun.load());
  EXPECT_EQ(keep.use_count(), 1);
}

}  // namespace
}  // namespace hearth

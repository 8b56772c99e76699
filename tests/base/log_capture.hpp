#pragma once
// What a piece of code writes to the log, for tests of log lines.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::testing {

// The messages of the host's lines that `run` logged, one per line, with
// date, time, file and line cut off ("2026/12/20 05:13:39 events.cpp:57: "
// before each). Standard error is the process's: a line another thread
// logs meanwhile is among them.
inline std::vector<std::string> LoggedMessages(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // The file's name ends in ".cpp:<line>: ".
    const size_t file = line.find(".cpp:");
    const size_t message = file == std::string::npos ? file : line.find(": ", file);
    if (message != std::string::npos) line.erase(0, message + 2);
    messages.push_back(std::move(line));
    start = end + 1;
  }
  return messages;
}

}  // namespace base::testing

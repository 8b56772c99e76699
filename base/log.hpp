#pragma once
// Log lines on standard error. The host's lines look like
//   2026/12/20 05:13:39 loader.cpp:57: Loaded relay1.toml
// and the relay engine's like
//   [hearth-relay] 2026/12/20 05:13:39 message
// There are no levels. Each line is written with one write call, so lines
// from concurrent threads never interleave. Never log a secret.

#include <string>
#include <string_view>

#include <fmt/core.h>

namespace base {

// Writes one line with the host prefix (date, time, file base name, line).
void LogLine(const char* file, int line, std::string_view message);

// Writes one line with the given prefix in front of date and time.
void LogPrefixed(std::string_view prefix, std::string_view message);

// A text that came from outside (a client's tag, a header) as a log line
// may hold it: control bytes written as \xNN, and cut to `max` bytes with
// "..." after, so that no client can write a line of its own or a long one.
std::string LogSafe(std::string_view text, size_t max);

}  // namespace base

#define LOG(...) ::base::LogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

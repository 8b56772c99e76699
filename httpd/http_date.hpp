#pragma once
// Dates in HTTP header fields (Date, Last-Modified, If-Modified-Since and
// the like), which have whole seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httpd {

using Clock = std::chrono::system_clock;

// Whole seconds since the epoch, the precision HTTP dates compare at.
int64_t UnixSeconds(Clock::time_point t);

// "Sun, 06 Nov 1994 08:49:37 GMT", and its reader (also the two obsolete
// forms HTTP allows).
std::string FormatHTTPDate(Clock::time_point t);
std::optional<Clock::time_point> ParseHTTPDate(std::string_view s);

}  // namespace httpd

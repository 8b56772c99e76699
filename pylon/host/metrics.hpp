#pragma once
// The host's monitoring page, GET /metrics on the administrative host: per
// tenant its connections, subscriptions, events accepted and refused (by
// reason), stored-query times and dropped push notices; the size of each database file; the
// process's threads, open descriptors and resident memory.
//
// The text is Prometheus' exposition format 0.0.4, which OpenMetrics
// scrapers read as well. Tenants are labelled by file name and host. Only
// the current build of each tenant is counted: connections still held by
// a build replaced at reload are not.

#include <string>
#include <string_view>

namespace pylon {

class Registry;

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Reads the counters (one atomic each), the database folder and /proc.
std::string RenderMetrics(const Registry& registry);

// A label value as the format quotes it: backslash, double quote and line
// feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace pylon

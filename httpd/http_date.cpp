/*
 * Converts between clock time points and HTTP date text, always in UTC. Formatting drops fractions
 * of a second and takes day and month names from fixed English tables; parsing tries three layouts
 * in turn and yields nothing if none fits.
 */
#include "httpd/http_date.hpp"

#include <time.h>

#include <cstdio>
#include <string>

#include "base/strings.hpp"

namespace httpd {

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string FormatHTTPDate(Clock::time_point t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm;
  ::gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view s) {
  s = base::TrimBlanks(s);
  if (s.empty() || s.size() > 64) return std::nullopt;
  // strptime needs a NUL-terminated string, which a string_view does not promise.
  std::string text(s);
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), form, &tm);
    // A layout counts only if it consumes the whole text, so trailing characters reject it.
    if (!end || *end != '\0') continue;
    time_t secs = ::timegm(&tm);
    // timegm reports failure as -1, so the second just before the epoch is refused too.
    if (secs == static_cast<time_t>(-1)) continue;
    return Clock::time_point(std::chrono::seconds(secs));
  }
  return std::nullopt;
}

}  // namespace httpd

#include "base/log.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace base {
namespace {

void appendTime(std::string& out) {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char buf[32];
  size_t n = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  out.append(buf, n);
}

void emit(std::string& line, std::string_view message) {
  line.append(message);
  // A message that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string LogSafe(std::string_view text, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max) + 3);
  for (char c : text.substr(0, max)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

void LogLine(const char* file, int line, std::string_view message) {
  std::string out;
  out.reserve(64 + message.size());
  appendTime(out);
  // "base/log.cpp" is logged as "log.cpp"; a path without a slash is used whole.
  const char* base = std::strrchr(file, '/');
  out.append(base ? base + 1 : file);
  out.push_back(':');
  out.append(std::to_string(line));
  out.append(": ");
  emit(out, message);
}

void LogPrefixed(std::string_view prefix, std::string_view message) {
  std::string out;
  out.reserve(64 + message.size());
  out.append(prefix);
  appendTime(out);
  emit(out, message);
}

}  // namespace base

#include "pylon/store/pg/url.hpp"

#include <libpq-fe.h>

#include <string>

namespace pylon::pg {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kMask = "****";

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Status CheckUrl(std::string_view url) {
  bool known = false;
  for (std::string_view scheme : kSchemes) known = known || url.starts_with(scheme);
  if (!known) return base::Fail("not a postgresql:// or postgres:// URL");
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &err);
  if (options == nullptr) {
    std::string text = err != nullptr ? std::string(trimEnd(err)) : "out of memory";
    PQfreemem(err);
    return base::Fail(std::move(text));
  }
  PQconninfoFree(options);
  return {};
}

std::string MaskUrl(std::string_view url) {
  std::string out(url);
  size_t start = out.find("://");
  if (start == std::string::npos) return out;
  start += 3;
  // The user information ends at the first "@" before any "/", as libpq
  // reads it; the password is what follows its first ":".
  size_t end = out.find_first_of("@/", start);
  if (end != std::string::npos && out[end] == '@') {
    size_t colon = out.find(':', start);
    if (colon < end) {
      out.replace(colon + 1, end - colon - 1, kMask);
    }
  }
  size_t query = out.find('?', start);
  while (query != std::string::npos) {
    size_t name = query + 1;
    size_t next = out.find('&', name);
    std::string_view param = std::string_view(out).substr(name, next - name);
    if (param.starts_with("password=")) {
      size_t value = name + 9;
      out.replace(value, (next == std::string::npos ? out.size() : next) - value, kMask);
      next = out.find('&', value);
    }
    query = next;
  }
  return out;
}

}  // namespace pylon::pg

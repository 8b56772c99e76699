#include "pylon/config/env.hpp"

#include <map>

extern char** environ;

namespace pylon {
namespace {

const std::map<std::string, std::string, std::less<>>& table() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>{
        {"PORT", "3334"}, {"DATA", "./data"}, {"MEDIA", "./media"}, {"CONFIG", "./config"}};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      (*m)[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    return m;
  }();
  return *t;
}

}  // namespace

std::string Env(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? std::string() : it->second;
}

std::string Env(std::string_view name, std::string_view fallback) {
  std::string v = Env(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace pylon

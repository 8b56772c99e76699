/*
 * Maps file extensions to content types and back, using a built-in table and one read from the
 * system's file. Both tables, and the reverse index built from them, are created on first use and
 * then kept for the life of the process. Forward lookups ask the built-in table first; reverse
 * lookups ignore parameters such as charset and merge both tables.
 */
#include "httpd/content_type.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.hpp"

namespace httpd {
namespace {

constexpr const char* kMimeTypesFile = "/etc/mime.types";

const std::unordered_map<std::string, std::string>& builtinTypes() {
  static const std::unordered_map<std::string, std::string> table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

const std::unordered_map<std::string, std::string>& systemTypes() {
  // The initializer runs once, even with concurrent first callers, so later edits to the file go
  // unnoticed. The map is never deleted, which keeps it usable while other statics are being
  // destroyed. If the file can't be opened, the table is simply empty.
  static const std::unordered_map<std::string, std::string>* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    std::ifstream in(kMimeTypesFile);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      // Text types get the charset here so that they look like the built-in entries; bareType
      // strips it again for the reverse index. Since emplace keeps an existing key, the first line
      // naming an extension wins.
      if (type.starts_with("text/")) type += "; charset=utf-8";
      while (words >> ext) t->emplace("." + base::ToLowerASCII(ext), type);
    }
    return t;
  }();
  return *table;
}

// The bare type ("text/html" of "text/html; charset=utf-8"), lower-cased.
std::string bareType(std::string_view type) {
  // Without a semicolon, find returns npos and substr keeps the whole text.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return base::ToLowerASCII(type);
}

// Every extension of each bare type, from both tables, sorted.
const std::map<std::string, std::vector<std::string>, std::less<>>& extensionsByType() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::vector<std::string>, std::less<>>();
    for (const auto* types : {&builtinTypes(), &systemTypes()})
      for (const auto& [ext, type] : *types) (*t)[bareType(type)].push_back(ext);
    for (auto& [type, exts] : *t) {
      std::sort(exts.begin(), exts.end());
      // An extension listed in both tables under the same bare type was pushed twice. unique drops
      // only adjacent repeats, so the sort has to come first.
      exts.erase(std::unique(exts.begin(), exts.end()), exts.end());
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::vector<std::string> ExtensionsByType(std::string_view type) {
  auto it = extensionsByType().find(bareType(type));
  if (it == extensionsByType().end()) return {};
  return it->second;
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  // Table keys are lower-case with a leading dot, so "PNG" and ".png" both look up ".png".
  std::string key = base::ToLowerASCII(ext);
  if (key.front() != '.') key.insert(key.begin(), '.');
  // The built-in entry takes precedence, so the system file can add extensions but not change
  // these.
  if (auto it = builtinTypes().find(key); it != builtinTypes().end()) return it->second;
  if (auto it = systemTypes().find(key); it != systemTypes().end()) return it->second;
  return "";
}

}  // namespace httpd

#pragma once
// Small text helpers shared by the modules. Case folding here is ASCII only:
// protocol names (header fields, schemes, hosts) fold that way whatever the
// locale, and every other byte compares as it is.

#include <functional>
#include <string>
#include <string_view>

namespace base {

// Hashes text by its bytes and lets an unordered container of strings be
// searched with a string_view, without making a string first (with
// std::equal_to<>).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The lower-case form of an ASCII letter; every other byte unchanged.
constexpr char FoldASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Appends `s` with its ASCII letters in lower case.
inline void AppendLowerASCII(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(FoldASCII(c));
}

inline std::string ToLowerASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLowerASCII(out, s);
  return out;
}

inline std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  return true;
}

constexpr bool StartsWithFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// `s` without spaces and tabs at either end (HTTP's optional white space).
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 0 to 15 for a hex digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base

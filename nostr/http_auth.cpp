#include "nostr/http_auth.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/core.h>

#include "nostr/hex.hpp"

namespace nostr::http_auth {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return t;
}();

base::Error illegalAt(size_t offset) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i < 4) return base::Fail(illegalAt(i));
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && k >= 2) {
        // Padding ends the text: "x===" and "xx=y" are refused.
        if (k == 2 && text[i + 3] != '=') return base::Fail(illegalAt(i + 3));
        if (i + 4 != text.size()) return base::Fail(illegalAt(i + 4));
        pad = 4 - k;
        break;
      }
      v[k] = kValues[static_cast<uint8_t>(c)];
      if (v[k] < 0) return base::Fail(illegalAt(i + k));
    }
    // Bits that padding drops must be zero: one text per byte string.
    if ((pad == 2 && (v[1] & 0x0f) != 0) || (pad == 1 && (v[2] & 0x03) != 0))
      return base::Fail(illegalAt(i + 3 - pad));
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12;
    if (pad < 2) n |= uint32_t(v[2]) << 6;
    if (pad < 1) n |= uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char(n >> 8 & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
    i += 4;
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (left > 1) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (left > 2) n |= uint32_t(uint8_t(bytes[i + 2]));
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(left > 1 ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

base::Result<Event> ParseEvent(std::string_view json) {
  Event ev;
  if (auto st = UnmarshalJSON(ev, json); !st) return base::Fail(st.error());
  return ev;
}

std::optional<std::string_view> FirstTagValue(const Event& event, std::string_view name) {
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
  }
  return std::nullopt;
}

bool HasTagValue(const Event& event, std::string_view name, std::string_view value) {
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name && tag[1] == value) return true;
  }
  return false;
}

std::string PayloadHash(std::string_view body) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return HexEncodeToString(digest);
}

Age CheckAge(const Event& event, Timestamp now) {
  if (event.createdAt < now - kMaxAge) return Age::kTooOld;
  if (event.createdAt > now + kMaxAhead) return Age::kTooNew;
  return Age::kFresh;
}

}  // namespace nostr::http_auth

#include "nostr/bech32.hpp"

#include <algorithm>
#include <cstdint>

namespace nostr {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// Longest text BIP-173 allows.
constexpr size_t kMaxLength = 90;

uint32_t polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGenerator[i];
  }
  return chk;
}

std::vector<uint8_t> expandHRP(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups bits: 8 to 5 with padding when encoding, 5 to 8 without (and
// refusing leftover bits that are not zero) when decoding.
std::optional<std::vector<uint8_t>> convertBits(std::span<const uint8_t> in, int from, int to,
                                                bool pad) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    if (v >> from) return std::nullopt;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string EncodeBech32(std::string_view hrp, std::span<const uint8_t> data) {
  std::vector<uint8_t> values = *convertBits(data, 8, 5, true);
  std::vector<uint8_t> check = expandHRP(hrp);
  check.insert(check.end(), values.begin(), values.end());
  check.insert(check.end(), 6, 0);
  const uint32_t mod = polymod(check) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t v : values) out += kCharset[v];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::optional<std::vector<uint8_t>> DecodeBech32(std::string_view hrp, std::string_view text) {
  if (text.size() > kMaxLength) return std::nullopt;
  bool lower = false, upper = false;
  std::string folded;
  folded.reserve(text.size());
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') {
      upper = true;
      c = static_cast<char>(c - 'A' + 'a');
    }
    folded += c;
  }
  if (lower && upper) return std::nullopt;
  const size_t sep = folded.rfind('1');
  if (sep == std::string::npos || sep == 0 || sep + 7 > folded.size()) return std::nullopt;
  if (std::string_view(folded).substr(0, sep) != hrp) return std::nullopt;
  std::vector<uint8_t> values;
  for (size_t i = sep + 1; i < folded.size(); ++i) {
    const size_t v = kCharset.find(folded[i]);
    if (v == std::string_view::npos) return std::nullopt;
    values.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> check = expandHRP(hrp);
  check.insert(check.end(), values.begin(), values.end());
  if (polymod(check) != 1) return std::nullopt;
  values.resize(values.size() - 6);
  return convertBits(values, 5, 8, false);
}

std::string EncodeNpub(const PubKey& key) { return EncodeBech32("npub", key.bytes); }
std::string EncodeNsec(const SecretKey& key) { return EncodeBech32("nsec", key.bytes); }

std::optional<SecretKey> DecodeNsec(std::string_view text) {
  auto bytes = DecodeBech32("nsec", text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  SecretKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

}  // namespace nostr

#pragma once
// Internal to the blob server: its fixed texts, the per-hash lock and the
// streaming hash.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace blossom {

inline constexpr std::string_view kMissingAuth = "missing \"Authorization\" header";
inline constexpr std::string_view kBadTTag = "invalid \"Authorization\" event \"t\" tag";
inline constexpr std::string_view kBadXTag =
    "invalid \"Authorization\" event \"x\" or \"server\" tag";
inline constexpr std::string_view kHashNotInXTags =
    "blob hash does not match any \"x\" tag in authorization event";
inline constexpr std::string_view kBadPath = "invalid /<sha256>[.ext] path";
inline constexpr std::string_view kNotFound = "file not found";
inline constexpr std::string_view kCacheControl = "public, max-age=604800, immutable";

// The lock of one blob hash, shared by every blob server in the process.
std::mutex& BlobLock(std::string_view sha256);

// SHA-256 over bytes given piece by piece.
class StreamHash {
 public:
  StreamHash();
  ~StreamHash();
  StreamHash(const StreamHash&) = delete;
  StreamHash& operator=(const StreamHash&) = delete;
  void Update(std::string_view bytes);
  // Lowercase hex of the digest; call once.
  std::string HexDigest();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace blossom

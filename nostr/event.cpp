#include "nostr/event.hpp"

#include <charconv>

#include <openssl/evp.h>

#include "nostr/hex.hpp"
#include "nostr/json.hpp"

namespace nostr {
namespace {

// SHA-256 through a per-thread digest context, so that hashing an event
// allocates nothing and does not look the algorithm up again.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~Sha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  ID Digest(std::string_view data) {
    ID out;
    unsigned int len = 0;
    if (md_ == nullptr || ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) {
      return ZeroID;  // only when the crypto library is unusable
    }
    return out;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string Serialize(const Event& event) {
  std::string out;
  out.reserve(100 + event.content.size() + 80 * event.tags.size());
  out.append("[0,\"");
  HexEncodeAppend(out, event.pubkey.bytes);
  out.append("\",");
  AppendInt(out, event.createdAt);
  out.push_back(',');
  AppendInt(out, event.kind);
  out.push_back(',');
  AppendTagsArray<AppendCanonicalString>(out, event.tags);
  out.push_back(',');
  AppendCanonicalString(out, event.content);
  out.push_back(']');
  return out;
}

ID GetID(const Event& event) {
  thread_local Sha256 sha;
  return sha.Digest(Serialize(event));
}

bool CheckID(const Event& event) { return GetID(event) == event.id; }

}  // namespace nostr

#include "pylon/cluster/subjects.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace pylon {

std::string TenantSubject(std::string_view prefix, std::string_view tenant) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(tenant.data(), tenant.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    std::abort();
  std::string out(prefix);
  for (int i = 0; i < 16; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 15]);
  }
  return out;
}

}  // namespace pylon

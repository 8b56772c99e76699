// The two readers of a blob request's untrusted parts on any text: the
// Authorization header and the blob path. An accepted authorization is a
// kind 24242 event whose id matches and whose signature verifies; a parsed
// blob path names 64 lowercase hex characters, taken from the path itself.

#include "blossom/blob_path.hpp"
#include "nostr/blossom/authorization.hpp"
#include "tests/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);

  auto auth = nostr::blossom::ReadAuthorization(input, 1'700'000'000);
  if (auth && *auth) {
    const nostr::Event& e = **auth;
    fuzz::Check(e.kind == 24242, "an accepted authorization has kind 24242", input);
    fuzz::Check(nostr::CheckID(e), "an accepted authorization has its own id", input);
    fuzz::Check(nostr::VerifySignature(e), "an accepted authorization is signed", input);
  }

  auto path = ::blossom::ParseBlobPath(input);
  if (path) {
    fuzz::Check(path->sha256.size() == 64, "a blob hash has 64 characters", input);
    for (char c : path->sha256)
      fuzz::Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a blob hash is lowercase hex",
                  input);
    fuzz::Check(input.substr(1, 64) == path->sha256, "the hash is the path's own", input);
    fuzz::Check(path->sha256.find('/') == std::string::npos, "no slash names a file", input);
  }
  return 0;
}

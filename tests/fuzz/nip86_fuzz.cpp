// The management RPC's readers on any bytes: the request parser and the
// parameter decoder never crash, a decoded method names itself, every
// answer is one line of JSON without a raw "<", ">" or "&", and the NIP-98
// Base64 reader gives back text that encodes to its input.

#include <string>

#include "nostr/http_auth.hpp"
#include "nostr/management.hpp"
#include "tests/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  namespace management = nostr::management;

  if (auto decoded = nostr::http_auth::DecodeBase64(text))
    fuzz::Check(nostr::http_auth::EncodeBase64(*decoded) == text, "base64 round trip", text);

  auto req = management::ParseRequest(text);
  if (!req) return 0;
  auto params = management::DecodeRequest(req->Method, req->Params);
  management::Response res;
  if (params) {
    fuzz::Check(management::MethodName(*params) == req->Method, "decoded method names itself",
                req->Method);
    res.Result = management::ResultJSON(std::vector<std::string>{req->Method});
  } else {
    res.Error = params.error().Text();
  }
  const std::string out = management::MarshalResponse(res);
  fuzz::Check(out.find_first_of("<>&") == std::string::npos, "escaped answer", out);
  fuzz::Check(out.back() == '\n' && out.find('\n') == out.size() - 1, "one line", out);
  return 0;
}

// The UTF-8 checks on any bytes. ValidUTF8Prefix is compared with simdjson's
// validator, including the promise the frame reader relies on: a truncated
// sequence at the end can still be completed, anything else cannot, and
// checking in two pieces gives what checking at once does. The JSON string
// writers must produce strings that decode to the input, the event JSON form
// valid UTF-8 even for invalid input.

#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "nostr/json.hpp"
#include "nostr/json_reader.hpp"
#include "tests/fuzz/check.hpp"

namespace {

bool valid(std::string_view s) { return fuzz::ValidUTF8(s); }

// Whether some bytes appended make `s` valid UTF-8. One representative per
// range that a second, third or fourth byte may have to fall in is enough.
bool completable(std::string& s, int more) {
  if (valid(s)) return true;
  if (more == 0) return false;
  for (uint8_t b : {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF}) {
    s.push_back(static_cast<char>(b));
    bool ok = completable(s, more - 1);
    s.pop_back();
    if (ok) return true;
  }
  return false;
}

std::optional<size_t> inTwoPieces(std::string_view s, size_t split) {
  auto first = base::ValidUTF8Prefix(s.substr(0, split));
  if (!first) return std::nullopt;
  auto rest = base::ValidUTF8Prefix(s.substr(*first));
  if (!rest) return std::nullopt;
  return *first + *rest;
}

std::string decoded(std::string_view written) {
  std::string_view view;
  std::string scratch;
  fuzz::Check(nostr::jsonread::DecodeStringToken(written, view, scratch),
              "a written string decodes", written);
  return std::string(view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = fuzz::Text(data, size);
  const bool isValid = valid(s);
  const auto prefix = base::ValidUTF8Prefix(s);

  if (prefix) {
    fuzz::Check(*prefix <= s.size() && s.size() - *prefix < 4,
                "at most a truncated sequence is left");
    fuzz::Check(valid(s.substr(0, *prefix)), "the prefix is valid");
    fuzz::Check((*prefix == s.size()) == isValid, "the whole text passes exactly when it is valid");
    std::string rest(s.substr(*prefix));
    fuzz::Check(completable(rest, 3), "what is left can be completed");
  } else {
    fuzz::Check(!isValid, "a valid text passes");
    // Each completion is checked over the whole text: short texts only.
    if (s.size() <= 64) {
      std::string all(s);
      fuzz::Check(!completable(all, 3), "a failed text cannot be completed");
    }
  }
  for (size_t split : {size / 3, size / 2, size - size / 4})
    fuzz::Check(inTwoPieces(s, split) == prefix, "checking in two pieces gives the same answer");

  std::string event;
  nostr::AppendEventJSONString(event, s);
  fuzz::Check(valid(event), "the event JSON form is valid UTF-8", event);
  if (isValid)
    fuzz::Check(decoded(event) == s, "the event JSON form of valid text decodes to it", event);

  std::string plain, canonical;
  nostr::AppendPlainJSONString(plain, s);
  nostr::AppendCanonicalString(canonical, s);
  fuzz::Check(decoded(plain) == s, "the plain form decodes to the bytes", plain);
  fuzz::Check(decoded(canonical) == s, "the canonical form decodes to the bytes", canonical);
  return 0;
}

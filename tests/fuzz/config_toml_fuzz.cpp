// The tenant file reader on any text. A file that decodes is written back
// (the writer refuses only invalid UTF-8, which a TOML reader never yields),
// the written file decodes to the same configuration and is written the same
// again; its keys go through the parsers that loading applies to them. A
// secret that parses as a key comes back in its 64-character form.

#include "nostr/keys.hpp"
#include "pylon/config/config.hpp"
#include "tests/fuzz/check.hpp"

namespace {

bool same(const pylon::Config& a, const pylon::Config& b) {
  return a.Host == b.Host && a.Schema == b.Schema && a.Info == b.Info && a.Policy == b.Policy &&
         a.Groups == b.Groups && a.Push == b.Push && a.Management == b.Management &&
         a.Blossom == b.Blossom && a.Roles == b.Roles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = pylon::DecodeConfig(fuzz::Text(data, size));
  if (!config) return 0;

  auto text = pylon::EncodeConfig(*config);
  fuzz::Check(text.has_value(), "a decoded configuration can be written",
              text ? std::string_view() : text.error().Text());
  auto back = pylon::DecodeConfig(*text);
  fuzz::Check(back.has_value(), "a written configuration decodes", *text);
  fuzz::Check(same(*back, *config), "the configuration read back is the same", *text);
  auto key = nostr::SecretKeyFromHex(config->Secret);
  fuzz::Check(back->Secret == (key ? nostr::Hex(*key) : config->Secret),
              "the secret reads back in its full form when it is a key", *text);
  auto again = pylon::EncodeConfig(*back);
  fuzz::Check(again && *again == *text, "the configuration read back writes the same text", *text);

  (void)config->GetOwner();
  return 0;
}

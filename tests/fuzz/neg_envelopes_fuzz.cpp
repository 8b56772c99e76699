// ParseNegMessage on any text. A message that parses writes a text that
// parses back to the same message (a NEG-OPEN's filter as the filter
// reader gives it back: empty ids, kinds and authors lists come back
// absent), and for valid UTF-8 input the written text is valid UTF-8.

#include <variant>

#include "nostr/negentropy/envelopes.hpp"
#include "tests/fuzz/check.hpp"

namespace {

void normalize(nostr::Filter& f) {
  if (f.ids && f.ids->empty()) f.ids.reset();
  if (f.kinds && f.kinds->empty()) f.kinds.reset();
  if (f.authors && f.authors->empty()) f.authors.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  auto env = nostr::negentropy::ParseNegMessage(input);
  if (!env) return 0;
  const std::string text = std::visit([](const auto& e) { return e.MarshalJSON(); }, *env);
  if (fuzz::ValidUTF8(input))
    fuzz::Check(fuzz::ValidUTF8(text), "the written message is UTF-8", text);
  auto back = nostr::negentropy::ParseNegMessage(text);
  fuzz::Check(back.has_value(), "a written message parses back", text);
  fuzz::Check(back->index() == env->index(), "it is the same kind of message", text);
  if (auto* open = std::get_if<nostr::negentropy::OpenEnvelope>(&*env)) {
    normalize(open->filter);
    normalize(std::get<nostr::negentropy::OpenEnvelope>(*back).filter);
  }
  fuzz::Check(*back == *env, "it is the same message", text);
  return 0;
}

// ParseMessage on any text. A message that reads writes a text that reads
// back to the same message (filters compared as the writer leaves them: empty
// ids, kinds and authors lists out), and that text is written the same again.
// For a valid UTF-8 text, what is written and the error (which goes out in a
// NOTICE) are valid UTF-8 too, as text frames must be.

#include <variant>

#include "nostr/envelopes.hpp"
#include "tests/fuzz/check.hpp"

namespace {

void dropEmptyLists(nostr::Filter& f) {
  if (f.ids && f.ids->empty()) f.ids.reset();
  if (f.kinds && f.kinds->empty()) f.kinds.reset();
  if (f.authors && f.authors->empty()) f.authors.reset();
}

nostr::Envelope asWritten(nostr::Envelope env) {
  if (auto* req = std::get_if<nostr::ReqEnvelope>(&env))
    for (nostr::Filter& f : req->filters) dropEmptyLists(f);
  if (auto* count = std::get_if<nostr::CountEnvelope>(&env)) dropEmptyLists(*count);
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const bool validInput = fuzz::ValidUTF8(input);
  auto env = nostr::ParseMessage(input);
  if (!env) {
    if (validInput)
      fuzz::Check(fuzz::ValidUTF8(env.error().Text()), "the error is valid UTF-8",
                  env.error().Text());
    return 0;
  }

  const std::string text = nostr::MarshalJSON(*env);
  if (validInput) fuzz::Check(fuzz::ValidUTF8(text), "the written message is valid UTF-8", text);
  auto back = nostr::ParseMessage(text);
  fuzz::Check(back.has_value(), "a written message reads back", text);
  fuzz::Check(nostr::Label(*back) == nostr::Label(*env), "the label reads back", text);
  fuzz::Check(*back == asWritten(*env), "the message read back is the same", text);
  fuzz::Check(nostr::MarshalJSON(*back) == text, "the message read back writes the same text",
              text);
  return 0;
}

// The event reader on any text. An event that reads writes JSON that reads
// back to the same event and is written the same again; an event whose id
// checks out goes on to the signature check, as a published one does. The
// error for a valid UTF-8 text is valid UTF-8: it may reach a client in a
// text frame.

#include "nostr/event.hpp"
#include "tests/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  nostr::Event event;
  auto read = nostr::UnmarshalJSON(event, input);
  if (!read) {
    if (fuzz::ValidUTF8(input))
      fuzz::Check(fuzz::ValidUTF8(read.error().Text()), "the error is valid UTF-8",
                  read.error().Text());
    return 0;
  }

  const std::string json = nostr::MarshalJSON(event);
  nostr::Event back;
  auto st = nostr::UnmarshalJSON(back, json);
  fuzz::Check(st.has_value(), "a written event reads back", json);
  fuzz::Check(back == event, "the event read back is the same", json);
  fuzz::Check(nostr::MarshalJSON(back) == json, "the event read back writes the same text", json);

  if (nostr::CheckID(event)) (void)nostr::VerifySignature(event);
  return 0;
}

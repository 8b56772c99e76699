// The filter reader on any text. A filter that reads writes JSON that reads
// back to the same filter, but for empty ids, kinds and authors lists, which
// the writer leaves out; the text read back is written the same again. The
// error for a valid UTF-8 text is valid UTF-8.

#include "nostr/filter.hpp"
#include "tests/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  nostr::Filter filter;
  auto read = nostr::UnmarshalJSON(filter, input);
  if (!read) {
    if (fuzz::ValidUTF8(input))
      fuzz::Check(fuzz::ValidUTF8(read.error().Text()), "the error is valid UTF-8",
                  read.error().Text());
    return 0;
  }

  const std::string json = nostr::MarshalJSON(filter);
  nostr::Filter back;
  auto st = nostr::UnmarshalJSON(back, json);
  fuzz::Check(st.has_value(), "a written filter reads back", json);

  nostr::Filter want = filter;
  if (want.ids && want.ids->empty()) want.ids.reset();
  if (want.kinds && want.kinds->empty()) want.kinds.reset();
  if (want.authors && want.authors->empty()) want.authors.reset();
  fuzz::Check(back == want, "the filter read back is the same", json);
  fuzz::Check(nostr::MarshalJSON(back) == json, "the filter read back writes the same text", json);
  return 0;
}

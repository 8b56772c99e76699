#pragma once
// Internal to the envelope readers (envelopes.cpp and
// negentropy/envelopes.cpp): the one reader of a message's JSON array, for
// the relay messages and the reconciliation messages alike.
//
// The reader splits the array into the raw text of its elements without
// parsing them: it follows only strings and bracket depth, and each element
// is decoded later by whoever needs it. The relay messages are read so,
// without validation. A reconciliation message must parse as JSON first
// (IsArray), since a text that does not is no such message and falls back
// to the general parser's answer.
//
//   ArrayElements elems(text);
//   std::string_view e1;
//   if (!elems.Skip(1) || !elems.Next(e1)) return base::Fail(errMine());
//   id = StringValue(e1);

#include <cstddef>
#include <string>
#include <string_view>

namespace nostr::envelope {

// The elements of a top-level JSON array, one at a time. A text that is not
// an array is one element; null or an empty text has none; whatever follows
// the closing bracket is ignored; an unclosed array ends with the text.
// Views into the text, which must outlive the reader.
class ArrayElements {
 public:
  explicit ArrayElements(std::string_view text);

  // The next element, trimmed of white space; false when there is none.
  bool Next(std::string_view& out);
  // Skips `n` elements; false when the array ends first.
  bool Skip(size_t n);
  // True when no element follows (and consumes it otherwise).
  bool AtEnd();

 private:
  size_t stringEnd(size_t open) const;

  std::string_view text_;
  size_t pos_ = 0;
  bool single_ = false;
};

// Whether `text` reads as a JSON array to the parser: its first stage over
// the whole text (UTF-8, closed strings, no raw control characters), then
// each element in turn, nested objects and arrays skipped to their end.
// What follows the closing bracket is not looked at. The parser does not
// match bracket kinds inside what it skips; ArrayElements ends an element
// at the first closing bracket of either kind at the array's depth, so such
// a text reads as fewer elements than the parser saw.
bool IsArray(std::string_view text);

// The decoded text of an element that is a JSON string; "" for any other
// element, a malformed string included.
std::string StringValue(std::string_view element);

}  // namespace nostr::envelope

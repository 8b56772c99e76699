#pragma once
// Internal to the nostr JSON readers (event_json.cpp, filter.cpp,
// envelopes.cpp): the per-thread simdjson On-Demand parser, string and hex
// helpers over raw tokens, and the translation of simdjson errors into the
// shared "parse error: ..." text. This header pulls in simdjson; include it
// only from .cpp files, never from another header.
//
// Typical reader:
//
//   jsonread::Document d(json);
//   if (auto ec = d.Start()) return base::Fail(d.Error(ec));
//   simdjson::ondemand::object obj;
//   if (auto ec = d.Doc().get_object().get(obj)) return base::Fail(d.Error(ec, "object"));
//   for (auto field : obj) { ... on any ec: return base::Fail(d.Error(ec, "string")); }

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/error.hpp"

namespace nostr::jsonread {

namespace od = simdjson::ondemand;

// One JSON text parsed with this thread's reusable parser over a padded copy
// of the input (the input itself needs no padding). Not copyable; lives on
// the stack for the duration of one read. A Document created while another
// is alive on the same thread gets a parser of its own, so nesting is safe,
// only slower. Being per thread, a Document must not be held across a
// coroutine suspension.
class Document {
 public:
  explicit Document(std::string_view json);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Runs the first parsing stage. Fails on empty input, invalid UTF-8,
  // unescaped control characters in strings and unclosed strings.
  simdjson::error_code Start();

  od::document& Doc() { return doc_; }
  std::string_view Input() const { return input_; }

  // Byte offset of the iterator in the input (the input's size at its end).
  size_t Offset();

  // The parse error for `ec` at the iterator's position. `expected` names the
  // JSON type the caller asked for ("string", "integer", "array", "object");
  // it gives the reason "expected <type>" when `ec` is a type mismatch.
  base::Error Error(simdjson::error_code ec, std::string_view expected = {});

  struct ThreadState;  // the parser and buffer, defined in json_reader.cpp

 private:
  std::unique_ptr<ThreadState> ownedState_;  // only when nested
  ThreadState* state_ = nullptr;             // the thread's parser, or ownedState_
  std::string_view input_;
  const char* padded_ = nullptr;  // start of the padded copy
  bool started_ = false;
  od::document doc_;  // last: destroyed before its parser
};

// The reason text for a simdjson error; `expected` as for Document::Error.
std::string Reason(simdjson::error_code ec, std::string_view expected = {});

// Decodes a JSON string token (a double quote, the body, a double quote,
// optionally followed by white space). Returns false when the token is not
// exactly one well-formed string. Lone surrogate escapes become U+FFFD. When
// the body holds no backslash, `out` views the token and `scratch` is not
// touched; otherwise the text is decoded into `scratch` and `out` views it.
bool DecodeStringToken(std::string_view token, std::string_view& out, std::string& scratch);

// Reads a string value: INCORRECT_TYPE for any other JSON type (null
// included), STRING_ERROR for a malformed string.
simdjson::error_code GetString(od::value v, std::string_view& out, std::string& scratch);
// The same, assigning the decoded text to `out`.
simdjson::error_code GetString(od::value v, std::string& out);

// Reads a signed 64-bit integer: INCORRECT_TYPE for non-numbers and
// fractions, NUMBER_OUT_OF_RANGE for an integer literal outside the range.
simdjson::error_code GetInt64(od::value v, int64_t& out);

// Reads a string value and, when it is exactly 2 * out.size() characters
// long, hex-decodes it into `out` (pairs before the first invalid digit;
// the rest keeps its content). Other lengths leave `out` alone. Errors as
// for GetString.
simdjson::error_code GetHexInto(od::value v, std::span<uint8_t> out);

}  // namespace nostr::jsonread

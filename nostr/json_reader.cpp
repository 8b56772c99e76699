/*
 * Feeds JSON text to simdjson's On-Demand parser and turns raw tokens into strings, integers and
 * hex bytes. A Document borrows the thread's parser and buffer, copies the input into that buffer
 * with padding, and hands it back on destruction. Start must succeed before values are read. The
 * value readers work on raw tokens inside the padded copy, so a view they return may point into it
 * and must not outlive the Document. Errors are mapped to a reason text and combined with the
 * parser's position.
 */
#include "nostr/json_reader.hpp"

#include <cstring>
#include <memory>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "nostr/hex.hpp"
#include "nostr/json.hpp"

namespace nostr::jsonread {

// Parser and padded buffer belong together because parsed values point into both. The instance
// held by the thread serves one Document at a time.
struct Document::ThreadState {
  od::parser parser;
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  // Set while a Document borrows the thread's state, so that a nested one does not overwrite the
  // buffer under it.
  bool busy = false;
};

namespace {

// The padded copy is kept per thread and only grows; message sizes are
// bounded by the connection's read limit.
constexpr size_t kMinBuffer = 4096;

Document::ThreadState& stateOfThisThread() {
  thread_local Document::ThreadState state;
  return state;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the four hex digits of a \u escape at body[i..i+4).
bool readHex4(std::string_view body, size_t i, uint32_t& cp) {
  if (i + 4 > body.size()) return false;
  cp = 0;
  for (size_t k = 0; k < 4; ++k) {
    int v = base::HexDigitValue(body[i + k]);
    if (v < 0) return false;
    cp = cp << 4 | static_cast<uint32_t>(v);
  }
  return true;
}

bool decodeEscapes(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const char* bs = static_cast<const char*>(std::memchr(body.data() + i, '\\', body.size() - i));
    size_t next = bs ? static_cast<size_t>(bs - body.data()) : body.size();
    out.append(body.data() + i, next - i);
    if (next == body.size()) break;
    if (next + 1 >= body.size()) return false;
    char c = body[next + 1];
    i = next + 2;
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t cp;
        if (!readHex4(body, i, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          // The second escape is consumed only if it is a low surrogate. Otherwise it stays in the
          // body and the next round decodes it by itself.
          if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u' &&
              readHex4(body, i + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;  // a high surrogate without its pair
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;  // a low surrogate on its own
        }
        base::AppendUTF8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// Keeps a view of the original text for error excerpts, so the caller's text must outlive the
// Document.
Document::Document(std::string_view json) : input_(json) {
  ThreadState& tls = stateOfThisThread();
  if (tls.busy) {
    ownedState_ = std::make_unique<ThreadState>();
    state_ = ownedState_.get();
  } else {
    tls.busy = true;
    state_ = &tls;
  }
  size_t need = json.size() + simdjson::SIMDJSON_PADDING;
  // A larger buffer replaces the old one without copying its content, since the whole input is
  // written again below.
  if (state_->capacity < need) {
    size_t cap = std::max(need, kMinBuffer);
    state_->buffer = std::make_unique<char[]>(cap);
    state_->capacity = cap;
  }
  if (!json.empty()) std::memcpy(state_->buffer.get(), json.data(), json.size());
  // A reused buffer still holds bytes of an earlier message, so the padding is cleared each time.
  std::memset(state_->buffer.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  padded_ = state_->buffer.get();
}

Document::~Document() {
  // An owned state is simply freed; only the borrowed one has a flag to release.
  if (!ownedState_) state_->busy = false;
}

simdjson::error_code Document::Start() {
  // On-Demand parsing checks the rest lazily, so success here does not mean the whole text is well
  // formed. Later reads can still fail.
  simdjson::error_code ec =
      state_->parser.iterate(padded_, input_.size(), state_->capacity).get(doc_);
  started_ = ec == simdjson::SUCCESS;
  return ec;
}

size_t Document::Offset() {
  // Without a successful Start the document has no position to ask for.
  if (!started_) return 0;
  const char* loc = nullptr;
  // At the end of the text simdjson returns an error instead of a location, which is mapped to the
  // input's size.
  if (doc_.current_location().get(loc) != simdjson::SUCCESS || loc < padded_) return input_.size();
  return std::min(static_cast<size_t>(loc - padded_), input_.size());
}

base::Error Document::Error(simdjson::error_code ec, std::string_view expected) {
  return ParseError(Reason(ec, expected), Offset(), input_);
}

std::string Reason(simdjson::error_code ec, std::string_view expected) {
  switch (ec) {
    case simdjson::INCORRECT_TYPE:
      return expected.empty() ? std::string("unexpected type")
                              : "expected " + std::string(expected);
    case simdjson::NUMBER_OUT_OF_RANGE:
      return "number out of range";
    case simdjson::NUMBER_ERROR:
      return "invalid number";
    case simdjson::STRING_ERROR:
      return "invalid string";
    case simdjson::UNCLOSED_STRING:
      return "unterminated string";
    case simdjson::UNESCAPED_CHARS:
      return "unescaped control character in string";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8";
    case simdjson::EMPTY:
      return "empty input";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "unterminated array or object";
    case simdjson::TAPE_ERROR:
      return "syntax error";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "invalid literal";
    case simdjson::TRAILING_CONTENT:
      return "trailing content";
    case simdjson::DEPTH_ERROR:
      return "nested too deeply";
    default:
      return simdjson::error_message(ec);
  }
}

bool DecodeStringToken(std::string_view token, std::string_view& out, std::string& scratch) {
  while (!token.empty() && isSpace(token.back())) token.remove_suffix(1);
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  std::string_view body = token.substr(1, token.size() - 2);
  if (std::memchr(body.data(), '\\', body.size()) == nullptr) {
    if (std::memchr(body.data(), '"', body.size()) != nullptr) return false;  // two strings
    out = body;
    return true;
  }
  // An unescaped quote inside the body means the token was not one string.
  // A quote is escaped when an odd number of backslashes precede it.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
    } else if (body[i] == '"') {
      return false;
    }
  }
  if (!decodeEscapes(body, scratch)) return false;
  out = scratch;
  return true;
}

simdjson::error_code GetString(od::value v, std::string_view& out, std::string& scratch) {
  std::string_view token = v.raw_json_token();
  if (token.empty() || token.front() != '"') return simdjson::INCORRECT_TYPE;
  return DecodeStringToken(token, out, scratch) ? simdjson::SUCCESS : simdjson::STRING_ERROR;
}

simdjson::error_code GetString(od::value v, std::string& out) {
  std::string_view token = v.raw_json_token();
  if (token.empty() || token.front() != '"') return simdjson::INCORRECT_TYPE;
  std::string_view view;
  std::string scratch;
  if (!DecodeStringToken(token, view, scratch)) return simdjson::STRING_ERROR;
  // Pointing at scratch means escapes were decoded there, so the buffer can be moved. Otherwise
  // the view lies in the token and its text must be copied.
  if (view.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(view);
  }
  return simdjson::SUCCESS;
}

simdjson::error_code GetInt64(od::value v, int64_t& out) {
  // Taken before the value is read, because the digits are needed again if the parser rejects
  // them.
  std::string_view token = v.raw_json_token();
  simdjson::error_code ec = v.get_int64().get(out);
  if (ec != simdjson::INCORRECT_TYPE) return ec;
  // The parser reports a too large integer as a type mismatch.
  while (!token.empty() && isSpace(token.back())) token.remove_suffix(1);
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  if (token.empty()) return ec;
  // Only digits may remain after the sign. 9223372036854775808 passes and is reported as out of
  // range, while 1.5 stops at the point and keeps the type mismatch.
  for (char c : token)
    if (c < '0' || c > '9') return ec;
  return simdjson::NUMBER_OUT_OF_RANGE;
}

simdjson::error_code GetHexInto(od::value v, std::span<uint8_t> out) {
  std::string_view text;
  std::string scratch;
  if (auto ec = GetString(v, text, scratch)) return ec;
  // A 32-byte target takes exactly 64 characters.
  if (text.size() == 2 * out.size()) HexDecodeInto(text, out);
  return simdjson::SUCCESS;
}

}  // namespace nostr::jsonread

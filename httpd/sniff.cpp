/*
 * Guesses a media type from the opening bytes of a body; the first test that matches decides.
 * Fixed signatures come first, then RIFF containers, then HTML tags and an XML declaration after
 * any leading whitespace. What is left is split into binary and plain text by a scan for control
 * bytes, so there is always an answer: empty data ends as UTF-8 plain text.
 */
#include "httpd/content_type.hpp"

#include "base/strings.hpp"

namespace httpd {

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffBytes);
  struct Magic {
    size_t offset;
    std::string_view bytes;
    const char* type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes inside a literal; as a plain C string the icon signature
  // would be empty and match everything. The wasm literal is split because "\x00a" would be read
  // as one hex escape.
  static constexpr Magic kMagic[] = {
      {0, "%PDF-"sv, "application/pdf"},
      {0, "%!PS-Adobe-"sv, "application/postscript"},
      {0, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {0, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {0, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {0, "GIF87a"sv, "image/gif"},
      {0, "GIF89a"sv, "image/gif"},
      {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
      {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
      {0, "BM"sv, "image/bmp"},
      {0, "\x00\x00\x01\x00"sv, "image/x-icon"},
      {0, "OggS\x00"sv, "application/ogg"},
      {0, "ID3"sv, "audio/mpeg"},
      {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
      {0, "PK\x03\x04"sv, "application/zip"},
      {0, "\x1F\x8B\x08"sv, "application/x-gzip"},
      {0, "Rar!\x1A\x07"sv, "application/x-rar-compressed"},
      {0,
       "\x00"
       "asm"sv,
       "application/wasm"},
      {4, "ftyp"sv, "video/mp4"},
  };
  // The size test comes first because substr throws when the offset lies past the end. "ftyp" at
  // offset 4 thus needs at least 8 bytes.
  for (const auto& m : kMagic)
    if (data.size() >= m.offset + m.bytes.size() &&
        data.substr(m.offset, m.bytes.size()) == m.bytes)
      return m.type;
  // Bytes 4 to 7 of a RIFF header are its length, so the format is read at offset 8. 14 is 8 plus
  // the six letters of "WEBPVP". An unknown format falls through to the tests below.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF") {
    if (data.substr(8, 6) == "WEBPVP") return "image/webp";
    if (data.substr(8, 4) == "WAVE") return "audio/wave";
    if (data.substr(8, 4) == "AVI ") return "video/avi";
  }
  std::string_view text = data;
  // Only the copy `text` is shortened; the final control-byte scan still covers all of `data`.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f'))
    text.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (auto tag : kHTML) {
    // A space or '>' must follow the tag, so "<B" does not match "<BODY>", and a tag that ends
    // exactly where the data ends does not count.
    if (base::StartsWithFoldASCII(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Tab, LF, FF, CR and ESC (0x1B) count as text, as do bytes from 0x80 up. The loop variable must
  // be unsigned: as negative chars those high bytes would pass the `<= 0x08` test.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace httpd

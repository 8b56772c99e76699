#pragma once
// The blob path rule: which request paths name a blob, and which of those
// name one this server can hold.

#include <optional>
#include <string>
#include <string_view>

namespace blossom {

// Routing: "/" followed by exactly 64 characters, optionally followed by "."
// and an extension (the path is 65 characters long or its first "." stands
// at index 65), with no "/" after the leading one. The 64 characters are
// not looked at here.
bool IsBlobPath(std::string_view path);

struct BlobPath {
  std::string sha256;  // 64 lowercase hex characters
  std::string ext;     // the text after the first ".", without it; may be ""
};

// A routed blob path whose 64 characters are lowercase hex; nothing for any
// other (the handlers answer 400 "invalid /<sha256>[.ext] path"). Only such
// a hash ever names a file, so no byte of a request shapes a file name.
std::optional<BlobPath> ParseBlobPath(std::string_view path);

}  // namespace blossom

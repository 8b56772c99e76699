#pragma once
// The Content-Type of a body: from its name (mime_types.cpp) or, failing
// that, from its first bytes (sniff.cpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace httpd {

// The MIME type for a file extension such as ".png" (case-insensitive),
// from a built-in table and then /etc/mime.types; "" when unknown. Text types
// carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// The extensions (".html") the same tables give `type`, sorted; its
// parameters and case do not matter. Empty when it has none.
std::vector<std::string> ExtensionsByType(std::string_view type);

// DetectContentType looks at no more than this many bytes.
inline constexpr size_t kSniffBytes = 512;

// A content type guessed from the first bytes of a body (a few magic numbers,
// then text/plain for text and application/octet-stream for the rest).
std::string DetectContentType(std::string_view head);

}  // namespace httpd

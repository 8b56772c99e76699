#pragma once
// File extensions of blobs: from a MIME type, or from a blob's first bytes.

#include <string>
#include <string_view>

namespace blossom {

// The extension with its dot for a MIME type, or "" (also for ""). Six types
// are fixed (image/gif .gif, image/png .png, video/mp4 .mp4, image/jpeg
// .jpg, image/webp .webp, application/vnd.android.package-archive .apk);
// any other gives the first of its extensions in the MIME table in sorted
// order, ".moov" given as ".mov".
std::string GetExtension(std::string_view mimeType);

// The extension (with its dot) of the format that the magic numbers at the
// start of `head` show, or "" when they show none. Text is not a format
// here: a guess that bytes are text says nothing about what they are.
std::string DetectExtension(std::string_view head);

}  // namespace blossom

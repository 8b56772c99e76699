#pragma once
// Serving files and other seekable content: byte ranges, conditional
// requests, HEAD, Last-Modified and the content type.
//
// ServeContent answers one request from a BodyReader:
//   - `If-None-Match` against the response's `ETag` header (set it before the
//     call; quoted or bare tags, "W/" ignored, "*" matches) gives 304 for GET
//     and HEAD; without `If-None-Match`, `If-Modified-Since` at or after the
//     modification time (whole seconds) gives 304;
//   - a single `Range` ("bytes=a-b", "bytes=a-", "bytes=-n") gives 206 with
//     `Content-Range`; an unsatisfiable one gives 416 with
//     `Content-Range: bytes */size`; a malformed or multiple-range header, or
//     an `If-Range` that does not match, gives the whole body with 200;
//   - `Accept-Ranges: bytes` always, `Last-Modified` when the modification
//     time is known (not the epoch), `Content-Type` from the name's extension
//     or else from the first bytes (content_type.hpp), unless the caller set
//     one already;
//   - HEAD gets the headers alone.
// The body is streamed through Response::stream; nothing is read in full.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpd/http.hpp"
#include "httpd/http_date.hpp"

namespace httpd {

void ServeContent(const Request& req, Response& res, std::string_view name,
                  Clock::time_point modTime, std::shared_ptr<BodyReader> content);

// Serves the file at `path` by ServeContent with its size and modification
// time. Missing: 404 "404 page not found\n"; not readable: 403; a directory:
// its index.html if there is one, else 404.
void ServeFile(const Request& req, Response& res, const std::string& path);

// A handler that serves one file (any method).
std::shared_ptr<Handler> FileHandler(std::string path);

// A handler that serves the files below `root`, the request path with
// `prefix` removed naming the file. Paths that could leave the root get 404:
// ".." segments, encoded slashes or backslashes in the request target, NUL
// bytes, and symbolic links that lead outside the root. Directories serve
// their index.html; there are no listings.
std::shared_ptr<Handler> DirHandler(std::string root, std::string prefix);

// A reader over an open file; the descriptor is closed with the reader.
struct OpenedFile {
  std::shared_ptr<BodyReader> reader;
  Clock::time_point modTime;
};
// Opens a regular file. Errors carry the system's text; IsNotFound tells
// a missing file apart.
base::Result<OpenedFile> OpenFile(const std::string& path);
bool IsNotFound(const base::Error& err);

// A reader over bytes in memory.
class StringReader final : public BodyReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  base::Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) override;

 private:
  std::string data_;
};

}  // namespace httpd

#pragma once
// The home page's files (templates/index.html at "/", static/ under
// "/static/"), built into the binary at compile time from the source tree's
// templates/ and static/ folders (cmake/embed_assets.cmake), so that every
// tenant serves them wherever the process is started.
//
// Thread safety: everything here is immutable; any thread may call it.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "httpd/http.hpp"

namespace pylon {

struct Asset {
  std::string_view path;  // as in the source tree: "templates/index.html"
  std::string_view data;
  std::string_view etag;  // a quoted prefix of the content's SHA-256
};

// Every built-in file, sorted by path. Defined in the generated source.
std::span<const Asset> BuiltInAssets();

// The built-in file at `path`; nullptr when there is none.
const Asset* FindAsset(std::string_view path);

// Serves the built-in file at `path` (any method; HEAD gets the headers),
// with ranges and conditional requests on its entity tag.
std::shared_ptr<httpd::Handler> AssetHandler(std::string path);

// Serves the built-in files below `root`, the request path with `prefix`
// removed naming the file ("" or a name ending in "/" its index.html).
// Anything else gets 404 "404 page not found\n".
std::shared_ptr<httpd::Handler> AssetDirHandler(std::string root, std::string prefix);

}  // namespace pylon

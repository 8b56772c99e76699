#include "pylon/host/assets.hpp"

#include <algorithm>
#include <cstring>

#include "httpd/files.hpp"

namespace pylon {
namespace {

// The bytes of a built-in file, which live as long as the process.
class AssetReader final : public httpd::BodyReader {
 public:
  explicit AssetReader(std::string_view data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  base::Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) override {
    if (offset >= data_.size()) return size_t{0};
    size_t n = std::min<uint64_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }

 private:
  std::string_view data_;
};

void serveAsset(const httpd::Request& req, httpd::Response& res, const Asset* asset) {
  if (asset == nullptr) return httpd::NotFound(res);
  res.headers.Set("ETag", asset->etag);
  std::string_view name = asset->path.substr(asset->path.rfind('/') + 1);
  // The build has no meaningful modification time: the tag does its work.
  httpd::ServeContent(req, res, name, httpd::Clock::time_point(),
                      std::make_shared<AssetReader>(asset->data));
}

class FileImpl final : public httpd::Handler {
 public:
  explicit FileImpl(std::string path) : path_(std::move(path)) {}
  void ServeHTTP(httpd::Request& req, httpd::Response& res) override {
    serveAsset(req, res, FindAsset(path_));
  }

 private:
  std::string path_;
};

class DirImpl final : public httpd::Handler {
 public:
  DirImpl(std::string root, std::string prefix)
      : root_(std::move(root)), prefix_(std::move(prefix)) {}
  void ServeHTTP(httpd::Request& req, httpd::Response& res) override {
    if (!req.path.starts_with(prefix_)) return httpd::NotFound(res);
    // Only names in the table are served, so no path can reach past it.
    std::string name = root_ + "/" + req.path.substr(prefix_.size());
    if (name.ends_with('/')) name += "index.html";
    serveAsset(req, res, FindAsset(name));
  }

 private:
  std::string root_, prefix_;
};

}  // namespace

const Asset* FindAsset(std::string_view path) {
  auto all = BuiltInAssets();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::shared_ptr<httpd::Handler> AssetHandler(std::string path) {
  return std::make_shared<FileImpl>(std::move(path));
}

std::shared_ptr<httpd::Handler> AssetDirHandler(std::string root, std::string prefix) {
  return std::make_shared<DirImpl>(std::move(root), std::move(prefix));
}

}  // namespace pylon

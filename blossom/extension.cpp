#include "blossom/extension.hpp"

#include <magic.h>

#include <memory>
#include <utility>

#include "httpd/content_type.hpp"

namespace blossom {
namespace {

// A libmagic handle is not safe to share between threads: each thread opens
// its own, once, with the compiled database loaded.
magic_t threadMagic() {
  struct Handle {
    magic_t m = nullptr;
    Handle() {
      m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
      if (m && magic_load(m, nullptr) != 0) {
        magic_close(m);
        m = nullptr;
      }
    }
    ~Handle() {
      if (m) magic_close(m);
    }
  };
  thread_local Handle handle;
  return handle.m;
}

}  // namespace

std::string GetExtension(std::string_view mimeType) {
  if (mimeType.empty()) return "";
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"image/gif", ".gif"},   {"image/png", ".png"},
      {"video/mp4", ".mp4"},   {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"}, {"application/vnd.android.package-archive", ".apk"},
  };
  for (const auto& [type, ext] : kFixed)
    if (mimeType == type) return std::string(ext);
  auto exts = httpd::ExtensionsByType(mimeType);
  if (exts.empty()) return "";
  if (exts.front() == ".moov") return ".mov";
  return exts.front();
}

std::string DetectExtension(std::string_view head) {
  if (head.empty()) return "";
  magic_t m = threadMagic();
  if (!m) return "";
  const char* type = magic_buffer(m, head.data(), head.size());
  if (!type) return "";
  std::string_view t(type);
  if (t == "application/octet-stream" || t.starts_with("text/") || t.starts_with("inode/") ||
      t == "application/x-empty")
    return "";
  return GetExtension(t);
}

}  // namespace blossom

#include "blossom/blob_path.hpp"

namespace blossom {

bool IsBlobPath(std::string_view path) {
  if (path.size() < 65 || path.front() != '/') return false;
  if (path.find('/', 1) != std::string_view::npos) return false;
  auto dot = path.find('.');
  return path.size() == 65 ? dot == std::string_view::npos : dot == 65;
}

std::optional<BlobPath> ParseBlobPath(std::string_view path) {
  auto dot = path.find('.');
  std::string_view stem = path.substr(0, dot);
  if (stem.size() != 65 || stem.front() != '/') return std::nullopt;
  stem.remove_prefix(1);
  for (char c : stem)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  BlobPath out{std::string(stem), ""};
  if (dot != std::string_view::npos) out.ext = std::string(path.substr(dot + 1));
  return out;
}

}  // namespace blossom

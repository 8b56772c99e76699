#include "pylon/config/config.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/core.h>

#include "nostr/keys.hpp"
#include "pylon/config/atomic_file.hpp"
#include "pylon/config/catalog.hpp"
#include "pylon/config/paths.hpp"

namespace pylon {

base::Result<Config> validated(base::Result<Config> c, std::string path, TenantCatalog* catalog) {
  if (!c)
    return base::Fail(base::Wrap(fmt::format("Failed to parse config file {}: ", path), c.error()));
  if (c->Host.empty()) return base::Fail("host is required");
  if (c->Schema.empty()) return base::Fail("schema is required");
  auto key = nostr::SecretKeyFromHex(c->Secret);
  nostr::WipeSecretText(c->Secret);
  if (!key) return base::Fail(key.error());
  c->path_ = std::move(path);
  c->catalog_ = catalog;
  c->secret_ = *key;
  c->self_ = nostr::GetPublicKey(*key);
  return c;
}

base::Result<Config> LoadConfig(std::string_view dir, std::string_view filename) {
  std::string path = JoinPath(dir, filename);
  auto c = DecodeConfigFile(path);
  return validated(std::move(c), std::move(path), nullptr);
}

base::Result<Config> LoadCatalogConfig(std::string_view text, std::string_view name,
                                       TenantCatalog* catalog) {
  return validated(DecodeConfig(text), std::string(name), catalog);
}

base::Status Config::Save() {
  std::lock_guard lock(*writeMu_);
  return saveLocked();
}

namespace {

// Writes `config` to `path` with `secret` as its key. REQUIRES: the file's lock.
base::Status writeConfigFile(const std::string& path, const Config& config,
                             std::string_view secret) {
  auto writer = AtomicFileWriter::Create(path);
  if (!writer)
    return base::Fail(
        base::Wrap(fmt::format("Failed to open config file {}: ", path), writer.error()));
  auto text = EncodeConfig(config, secret);
  if (!text)
    return base::Fail(
        base::Wrap(fmt::format("Failed to encode config file {}: ", path), text.error()));
  auto st = writer->Commit(*text);
  nostr::WipeSecretText(*text);
  if (!st)
    return base::Fail(
        base::Wrap(fmt::format("Failed to write config file {}: ", path), st.error()));
  return {};
}

}  // namespace

std::string KeySegment(std::string_view key) {
  auto bare = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  if (!key.empty() && std::all_of(key.begin(), key.end(), bare)) return std::string(key);
  // Keys come from files and requests: cut, and escaped but for plain
  // printable ASCII.
  constexpr size_t kMaxShown = 64;
  std::string out = "\"";
  for (char c : key.substr(0, kMaxShown)) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      out += fmt::format("\\{}", c);
    else if (b < 0x20 || b >= 0x7f)
      out += fmt::format("\\x{:02x}", b);
    else
      out += c;
  }
  if (key.size() > kMaxShown) out += "...";
  out += '"';
  return out;
}

std::string KeyPath(std::string_view parent, std::string_view key) {
  std::string segment = KeySegment(key);
  return parent.empty() ? segment : fmt::format("{}.{}", parent, segment);
}

std::string DescribeKeys(const std::vector<std::string>& paths) {
  constexpr size_t kNamed = 16;
  std::string out;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    out += paths[i];
  }
  if (paths.size() > kNamed) out += fmt::format(" and {} more", paths.size() - kNamed);
  return out;
}

std::unique_lock<std::mutex> LockConfigFile(std::string_view path) {
  // A fixed set of locks, picked by the path's hash: no table that grows
  // with the tenants. Two files that share a lock only wait for each other.
  static std::array<std::mutex, 64> locks;
  return std::unique_lock(locks[std::hash<std::string_view>{}(path) % locks.size()]);
}

base::Status EditConfigFile(const std::string& path, const std::function<void(Config&)>& edit) {
  auto lock = LockConfigFile(path);
  auto c = DecodeConfigFile(path);
  if (!c)
    return base::Fail(base::Wrap(fmt::format("Failed to parse config file {}: ", path), c.error()));
  edit(*c);
  auto st = writeConfigFile(path, *c, c->Secret);
  nostr::WipeSecretText(c->Secret);
  return st;
}

base::Status EditTenantFile(const Config& config, const std::function<void(Config&)>& edit) {
  if (config.Catalog()) return EditCatalogFile(*config.Catalog(), config.Path(), edit);
  return EditConfigFile(config.Path(), edit);
}

base::Status Config::saveLocked() {
  if (catalog_) {
    // The whole configuration as it is here, over whatever the file holds.
    return EditCatalogFile(*catalog_, path_, [&](Config& c) {
      std::string secret = std::move(c.Secret);
      nostr::WipeSecretText(secret);
      c = *this;
      c.Secret = nostr::Hex(secret_);
    });
  }
  auto lock = LockConfigFile(path_);
  std::string secretHex = nostr::Hex(secret_);
  auto st = writeConfigFile(path_, *this, secretHex);
  nostr::WipeSecretText(secretHex);
  return st;
}

base::Status Config::setInfo(std::string InfoSection::*field, std::string value) {
  std::lock_guard lock(*writeMu_);
  Info.*field = std::move(value);
  return saveLocked();
}

base::Status Config::SetName(std::string name) {
  return setInfo(&InfoSection::Name, std::move(name));
}
base::Status Config::SetDescription(std::string description) {
  return setInfo(&InfoSection::Description, std::move(description));
}
base::Status Config::SetIcon(std::string icon) {
  return setInfo(&InfoSection::Icon, std::move(icon));
}

base::Status Config::Sign(nostr::Event& event) const { return nostr::Sign(event, secret_); }

}  // namespace pylon

#include "pylon/config.hpp"

#include <fmt/core.h>

#include "nostr/keys.hpp"
#include "pylon/atomic_file.hpp"
#include "pylon/env.hpp"
#include "pylon/paths.hpp"

namespace pylon {

base::Result<Config> LoadConfig(std::string_view dir, std::string_view filename) {
  std::string path = JoinPath(dir, filename);
  auto c = DecodeConfigFile(path);
  if (!c)
    return base::Fail(base::Wrap(fmt::format("Failed to parse config file {}: ", path), c.error()));
  if (c->Host.empty()) return base::Fail("host is required");
  if (c->Schema.empty()) return base::Fail("schema is required");
  auto key = nostr::SecretKeyFromHex(c->Secret);
  // Wiped before the key is checked, so a rejected key does not stay behind as text either.
  nostr::WipeSecretText(c->Secret);
  if (!key) return base::Fail(key.error());
  c->path_ = std::move(path);
  c->secret_ = *key;
  c->self_ = nostr::GetPublicKey(*key);
  return c;
}

base::Result<Config> LoadConfig(std::string_view filename) {
  return LoadConfig(Env("CONFIG"), filename);
}

base::Status Config::Save() {
  std::lock_guard lock(*writeMu_);
  return saveLocked();
}

base::Status Config::saveLocked() {
  auto writer = AtomicFileWriter::Create(path_);
  if (!writer)
    return base::Fail(
        base::Wrap(fmt::format("Failed to open config file {}: ", path_), writer.error()));
  std::string secretHex = nostr::Hex(secret_);
  auto text = EncodeConfig(*this, secretHex);
  nostr::WipeSecretText(secretHex);
  if (!text)
    return base::Fail(
        base::Wrap(fmt::format("Failed to encode config file {}: ", path_), text.error()));
  auto st = writer->Commit(*text);
  nostr::WipeSecretText(*text);
  if (!st)
    return base::Fail(
        base::Wrap(fmt::format("Failed to write config file {}: ", path_), st.error()));
  return {};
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

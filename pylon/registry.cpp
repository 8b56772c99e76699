#include "pylon/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/log.hpp"
#include "pylon/env.hpp"
#include "pylon/schema.hpp"
#include "pylon/watcher.hpp"

namespace pylon {
namespace {

namespace fs = std::filesystem;

using InstanceMap = std::map<std::string, std::shared_ptr<Instance>, std::less<>>;
using Digest = std::array<unsigned char, 32>;

// Both maps are written by the loader thread only, under the exclusive side
// of instancesMux, so that thread reads them without the lock.
struct Registry {
  std::shared_mutex instancesMux;  // guards both maps
  InstanceMap instancesByHost;
  InstanceMap instancesByName;
  // Loader thread only: the content each file had when it was last built,
  // whether the build succeeded or not. After a gap in the watch it tells
  // which files changed unseen.
  std::map<std::string, Digest, std::less<>> seen;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tasks may outlive main
  return *r;
}

void createDir(const std::string& dir, const char* what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    ec.clear();
  }
  if (ec || !fs::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    LOG("Failed to create {} directory: {}", what, ec.message());
    std::exit(1);
  }
}

// REQUIRES: the exclusive side of instancesMux.
void registerInstance(Registry& r, const std::string& name, std::shared_ptr<Instance> inst) {
  r.instancesByHost[inst->config().Host] = inst;
  r.instancesByName[name] = std::move(inst);
}

// REQUIRES: the exclusive side of instancesMux.
bool unregisterInstance(Registry& r, const std::string& name) {
  auto it = r.instancesByName.find(name);
  if (it == r.instancesByName.end()) return false;
  it->second->Cleanup();
  auto host = r.instancesByHost.find(it->second->config().Host);
  // Only drop the host entry when it still points at this tenant: another
  // file may have claimed the host since.
  if (host != r.instancesByHost.end() && host->second == it->second) r.instancesByHost.erase(host);
  r.instancesByName.erase(it);
  return true;
}

// Refuses a configuration whose table prefix another loaded file already
// uses: the two tenants would read and write each other's events.
// REQUIRES: instancesMux held (either side).
base::Status admitSchema(const Registry& r, const std::string& name, const Config& config) {
  const std::string slug = Slugify(config.Schema);
  for (const auto& [other, inst] : r.instancesByName) {
    if (other != name && Slugify(inst->config().Schema) == slug)
      return base::Fail(fmt::format("schema \"{}\" gives the table prefix \"{}\", already used by {}",
                                    config.Schema, slug, other));
  }
  return {};
}

bool isRegularFile(const std::string& dir, const std::string& name) {
  struct stat st;
  return ::stat((dir + "/" + name).c_str(), &st) == 0;
}

// The SHA-256 of a file's content; nullopt when it cannot be read. A
// digest rather than the text, which holds the tenant's secret.
std::optional<Digest> contentDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  Digest d;
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  return d;
}

// The names of the tenant files in dir, sorted: no directories, no names
// starting with "." (temporary and editor files).
std::vector<std::string> listConfigDir(const std::string& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// REQUIRES: the exclusive side of instancesMux.
base::Result<std::shared_ptr<Instance>> build(Registry& r, const std::string& dir,
                                              const std::string& name) {
  r.seen.erase(name);
  // Read before the build: a write in between is a change of its own.
  if (auto d = contentDigest(JoinPath(dir, name))) r.seen[name] = *d;
  return MakeInstance(name, [&](const Config& c) { return admitSchema(r, name, c); });
}

void applyChange(Registry& r, const std::string& dir, const Change& change) {
  std::unique_lock lock(r.instancesMux);
  bool existed = unregisterInstance(r, change.name);
  if (!isRegularFile(dir, change.name)) {
    r.seen.erase(change.name);
    LOG("Unloaded {}", change.name);
    return;
  }
  auto inst = build(r, dir, change.name);
  if (!inst) {
    LOG("Failed to reload {}: {}", change.name, inst.error().Text());
    return;
  }
  registerInstance(r, change.name, std::move(*inst));
  if (existed || !change.created)
    LOG("Reloaded {}", change.name);
  else
    LOG("Loaded {}", change.name);
}

// Brings the registry in step with the directory as it is now, after the
// watcher may have missed changes: tenants whose files are gone are
// unloaded and, unless onlyRemovals, files that are new or changed since
// their last build are built. Each step is an applyChange, logged as a
// watched change would be; a file whose content is as it was is left alone.
void reconcile(Registry& r, const std::string& dir, bool onlyRemovals) {
  std::error_code ec;
  const std::vector<std::string> names = listConfigDir(dir, ec);
  // Nothing at the path is an empty folder; a folder that cannot be read
  // says nothing about its files, so their tenants stay.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    LOG("Failed to scan config directory: {}", ec.message());
    return;
  }
  const std::set<std::string, std::less<>> present(names.begin(), names.end());

  std::set<std::string, std::less<>> known;
  for (const auto& [name, _] : r.seen) known.insert(name);
  for (const auto& [name, _] : r.instancesByName) known.insert(name);

  std::vector<Change> changes;
  for (const auto& name : known) {
    if (!present.contains(name)) changes.push_back({.name = name, .removed = true});
  }
  if (!onlyRemovals) {
    for (const auto& name : names) {
      auto digest = contentDigest(JoinPath(dir, name));
      auto it = r.seen.find(name);
      if (digest && it != r.seen.end() && it->second == *digest) continue;
      const bool loaded = r.instancesByName.contains(name);
      changes.push_back({.name = name, .created = !loaded, .written = loaded});
    }
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.name < b.name; });
  for (const auto& c : changes) applyChange(r, dir, c);
}

}  // namespace

std::shared_ptr<Instance> Dispatch(std::string_view hostname) {
  Registry& r = registry();
  std::shared_lock lock(r.instancesMux);
  auto it = r.instancesByHost.find(hostname);
  return it == r.instancesByHost.end() ? nullptr : it->second;
}

void Start() {
  const std::string dataDir = Env("DATA");
  const std::string mediaDir = Env("MEDIA");
  const std::string configDir = Env("CONFIG");
  createDir(dataDir, "data");
  createDir(mediaDir, "media");
  createDir(configDir, "config");

  Registry& r = registry();

  // The watch is attached before the folder is listed, so that a file
  // written while the tenants load is seen by one or the other; attaching
  // it afterwards would lose such a file until its next change.
  Watcher watcher;
  std::optional<std::string> watchFailure;
  if (auto st = watcher.Create(); !st) {
    watchFailure = "Failed to create file watcher: " + st.error().Text();
  } else if (auto wst = watcher.Watch(configDir); !wst) {
    watchFailure = "Failed to watch config directory: " + wst.error().Text();
    watcher.Close();
  }

  std::error_code ec;
  const std::vector<std::string> names = listConfigDir(configDir, ec);
  if (ec) {
    LOG("Failed to scan config directory: {}", ec.message());
    std::exit(1);
  }

  for (const auto& name : names) {
    std::unique_lock lock(r.instancesMux);
    auto inst = build(r, configDir, name);
    if (!inst) {
      LOG("Failed to make instance for {}: {}", name, inst.error().Text());
      continue;
    }
    registerInstance(r, name, std::move(*inst));
    LOG("Loaded {}", name);
  }

  if (watchFailure) {
    LOG("{}", *watchFailure);
    return;
  }
  WatchHandlers handlers{
      .change = [&](const Change& c) { applyChange(r, configDir, c); },
      .gap =
          [&](Gap gap) {
            switch (gap) {
              case Gap::kGone:
                // A folder that appears before the next look is built once
                // the watch is on it, so that no change can slip in between.
                LOG("Config directory {} is gone; waiting for it to come back", configDir);
                reconcile(r, configDir, true);
                break;
              case Gap::kBack:
                LOG("Config directory {} is back; watching it again", configDir);
                reconcile(r, configDir, false);
                break;
              case Gap::kReplaced:
                LOG("Config directory {} was replaced; watching the new one", configDir);
                reconcile(r, configDir, false);
                break;
              case Gap::kOverflow:
                LOG("File watcher error: event queue overflow; scanning {} again", configDir);
                reconcile(r, configDir, false);
                break;
            }
          },
      .error = [](const base::Error& e) { LOG("File watcher error: {}", e.Text()); },
  };
  watcher.Run(handlers);
  watcher.Close();
}

}  // namespace pylon

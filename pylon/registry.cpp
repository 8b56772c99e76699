#include "pylon/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "pylon/env.hpp"
#include "pylon/schema.hpp"
#include "pylon/watcher.hpp"

namespace pylon {
namespace {

namespace fs = std::filesystem;

using InstanceMap = std::map<std::string, std::shared_ptr<Instance>, std::less<>>;

struct Registry {
  std::shared_mutex instancesMux;  // guards both maps
  InstanceMap instancesByHost;
  InstanceMap instancesByName;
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

void applyChange(Registry& r, const std::string& dir, const Change& change) {
  std::unique_lock lock(r.instancesMux);
  bool existed = unregisterInstance(r, change.name);
  if (!isRegularFile(dir, change.name)) {
    LOG("Unloaded {}", change.name);
    return;
  }
  auto inst = MakeInstance(change.name, [&](const Config& c) { return admitSchema(r, change.name, c); });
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

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(configDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;  // temporary and editor files
    names.push_back(std::move(name));
  }
  if (ec) {
    LOG("Failed to scan config directory: {}", ec.message());
    std::exit(1);
  }
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::unique_lock lock(r.instancesMux);
    auto inst = MakeInstance(name, [&](const Config& c) { return admitSchema(r, name, c); });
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
  watcher.Run([&](const Change& c) { applyChange(r, configDir, c); },
              [](const base::Error& e) { LOG("File watcher error: {}", e.Text()); });
  watcher.Close();
}

}  // namespace pylon

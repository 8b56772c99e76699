#include "pylon/host/registry.hpp"

#include "base/cpus.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "nostr/keys.hpp"
#include "pylon/config/paths.hpp"
#include "pylon/store/open_backend.hpp"
#include "pylon/store/slug.hpp"

namespace pylon {
namespace {

namespace fs = std::filesystem;

using Digest = std::array<unsigned char, 32>;

base::Status createDir(const std::string& dir, const char* what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) {
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    ec.clear();
  }
  if (ec || !fs::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return base::Fail(fmt::format("Failed to create {} directory: {}", what, ec.message()));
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

}  // namespace

Registry::Registry(RegistryOptions options)
    : options_(std::move(options)),
      store_(options_.store ? options_.store
                            : OpenEmbeddedBackend(options_.dataDir, options_.durability)) {}

void Registry::registerInstance(const std::string& name, std::shared_ptr<Instance> inst,
                                bool announceDuplicate) {
  const std::string& host = inst->config().Host;
  auto& names = namesByHost_[host];
  if (announceDuplicate && !names.empty() && !names.contains(name)) {
    const std::string& other = *names.rbegin();
    LOG("Host {} is named by both {} and {}; {} serves it", host, std::min(name, other),
        std::max(name, other), std::max(name, other));
  }
  names.insert(name);
  fileBySlug_[inst->events().Tenant()] = name;
  instancesByName_[name] = inst;
  // The latest file in name order that names the host serves it.
  instancesByHost_[host] = instancesByName_[*names.rbegin()];
}

std::shared_ptr<Instance> Registry::unregisterInstance(const std::string& name) {
  auto it = instancesByName_.find(name);
  if (it == instancesByName_.end()) return nullptr;
  std::shared_ptr<Instance> old = std::move(it->second);
  const std::string host = old->config().Host;
  instancesByName_.erase(it);
  if (auto slug = fileBySlug_.find(old->events().Tenant());
      slug != fileBySlug_.end() && slug->second == name)
    fileBySlug_.erase(slug);
  auto names = namesByHost_.find(host);
  if (names != namesByHost_.end()) names->second.erase(name);
  // Another loaded file that names the host takes it back.
  if (names == namesByHost_.end() || names->second.empty()) {
    if (names != namesByHost_.end()) namesByHost_.erase(names);
    instancesByHost_.erase(host);
  } else {
    instancesByHost_[host] = instancesByName_[*names->second.rbegin()];
  }
  return old;
}

// Refuses a configuration whose table prefix another loaded file already
// uses, or a build in progress: the two tenants would read and write each
// other's events.
base::Status Registry::admitSchema(const std::string& name, const Config& config) {
  const std::string slug = Slugify(config.Schema);
  base::MutexLock lock(loadMu_);
  std::string other;
  {
    base::ReaderLock maps(instancesMux_);
    if (auto it = fileBySlug_.find(slug); it != fileBySlug_.end() && it->second != name)
      other = it->second;
  }
  if (auto it = admitting_.find(slug);
      other.empty() && it != admitting_.end() && it->second != name)
    other = it->second;
  if (!other.empty())
    return base::Fail(fmt::format("schema \"{}\" gives the table prefix \"{}\", already used by {}",
                                  config.Schema, slug, other));
  admitting_[slug] = name;
  if (auto run = runByFile_.find(name); run != runByFile_.end()) runByPrefix_[slug] = run->second;
  return {};
}

void Registry::endAdmission(const std::string& name) {
  base::MutexLock lock(loadMu_);
  std::erase_if(admitting_, [&](const auto& entry) { return entry.second == name; });
}

base::Result<std::shared_ptr<EventStore>> Registry::openStore(const std::string& tenant,
                                                              std::shared_ptr<const Config> config,
                                                              Broadcaster broadcast,
                                                              StoreOptions options) {
  std::optional<size_t> run;
  {
    base::MutexLock lock(loadMu_);
    if (auto it = runByPrefix_.find(tenant); it != runByPrefix_.end()) run = it->second;
  }
  auto opened =
      store_->OpenStore(tenant, std::move(config), std::move(broadcast), std::move(options), run);
  if (!opened) {
    base::MutexLock lock(loadMu_);
    fatal_ = base::Wrap("Failed to open database: ", opened.error());
    return base::Fail(*fatal_);
  }
  return opened;
}

base::Result<Config> Registry::loadConfig(const std::string& name) {
  if (options_.catalog) {
    std::optional<CatalogFile> file;
    {
      base::MutexLock lock(loadMu_);
      if (auto it = fetched_.find(name); it != fetched_.end()) {
        file = std::move(it->second);
        fetched_.erase(it);
        versions_[name] = file->version;
      }
    }
    if (!file) return base::Fail(fmt::format("Failed to parse config file {}: no such file", name));
    auto c = LoadCatalogConfig(file->text, name, options_.catalog);
    nostr::WipeSecretText(file->text);
    return c;
  }
  {
    base::MutexLock lock(loadMu_);
    seen_.erase(name);
    // Read before the build: a write in between is a change of its own.
    if (auto d = contentDigest(JoinPath(options_.configDir, name))) seen_[name] = *d;
  }
  return LoadConfig(options_.configDir, name);
}

bool Registry::present(const std::string& name) {
  if (options_.catalog) {
    base::MutexLock lock(loadMu_);
    return fetched_.contains(name);
  }
  return isRegularFile(options_.configDir, name);
}

base::Result<std::shared_ptr<Instance>> Registry::build(const std::string& name) {
  return MakeInstanceFrom(
      loadConfig(name), name,
      HostResources{
          [this](const std::string& tenant, std::shared_ptr<const Config> config,
                 Broadcaster broadcast, StoreOptions options) {
            return openStore(tenant, std::move(config), std::move(broadcast), std::move(options));
          },
          [store = store_](const std::string& sha256) { return store->AnyTenantListsBlob(sha256); },
          options_.mediaDir, options_.tenants},
      [&](const Config& c) { return admitSchema(name, c); });
}

std::optional<base::Error> Registry::fatal() {
  base::MutexLock lock(loadMu_);
  return fatal_;
}

void Registry::applyChange(const Change& change) {
  if (fatal()) return;
  if (!present(change.name)) {
    std::shared_ptr<Instance> old;
    {
      base::WriterLock lock(instancesMux_);
      old = unregisterInstance(change.name);
    }
    if (old) old->Cleanup();
    {
      base::MutexLock lock(loadMu_);
      seen_.erase(change.name);
      versions_.erase(change.name);
    }
    LOG("Unloaded {}", change.name);
    return;
  }
  // The build (tables included) runs without the registry lock, so that
  // routing to every other tenant goes on meanwhile; the old tenant of this
  // file serves until the swap.
  auto inst = build(change.name);
  if (!inst && fatal()) {
    endAdmission(change.name);
    Stop();
    return;
  }
  std::shared_ptr<Instance> old;
  {
    base::WriterLock lock(instancesMux_);
    old = unregisterInstance(change.name);
    if (inst) {
      const bool sameHost = old && old->config().Host == (*inst)->config().Host;
      registerInstance(change.name, *inst, !sameHost);
    }
  }
  endAdmission(change.name);
  // Stopping the old tenant's expiration manager may wait for its sweep;
  // nothing routes to it any more.
  const bool existed = old != nullptr;
  if (old) old->Cleanup();
  if (!inst) {
    LOG("Failed to reload {}: {}", change.name, inst.error().Text());
    return;
  }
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
void Registry::reconcile(bool onlyRemovals) {
  const std::string& dir = options_.configDir;
  std::error_code ec;
  const std::vector<std::string> names = ListTenantFiles(dir, ec);
  // Nothing at the path is an empty folder; a folder that cannot be read
  // says nothing about its files, so their tenants stay.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    LOG("Failed to scan config directory: {}", ec.message());
    return;
  }
  const std::set<std::string, std::less<>> present(names.begin(), names.end());

  // Copies: the files are read below without the locks.
  std::map<std::string, Digest, std::less<>> seen;
  {
    base::MutexLock lock(loadMu_);
    seen = seen_;
  }
  std::set<std::string, std::less<>> loaded;
  {
    base::ReaderLock lock(instancesMux_);
    for (const auto& [name, _] : instancesByName_) loaded.insert(name);
  }
  std::set<std::string, std::less<>> known = loaded;
  for (const auto& [name, _] : seen) known.insert(name);

  std::vector<Change> changes;
  for (const auto& name : known) {
    if (!present.contains(name)) changes.push_back({.name = name, .removed = true});
  }
  if (!onlyRemovals) {
    for (const auto& name : names) {
      auto digest = contentDigest(JoinPath(dir, name));
      auto it = seen.find(name);
      if (digest && it != seen.end() && it->second == *digest) continue;
      const bool isLoaded = loaded.contains(name);
      changes.push_back({.name = name, .created = !isLoaded, .written = isLoaded});
    }
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.name < b.name; });
  for (const auto& c : changes) applyChange(c);
}

// Builds the file as the catalog holds it now when its version is not the
// one last built, and unloads it when the catalog no longer holds it.
void Registry::syncCatalogFile(const std::string& name) {
  auto file = options_.catalog->Get(name);
  if (!file) {
    LOG("Tenant catalog error: {}", file.error().Text());
    return;
  }
  bool known = false;
  {
    base::MutexLock lock(loadMu_);
    auto it = versions_.find(name);
    known = it != versions_.end();
    if (*file && known && it->second == (*file)->version) return;
    if (*file) fetched_[name] = std::move(**file);
  }
  const bool isLoaded = ByName(name) != nullptr;
  if (!*file) {
    if (known || isLoaded) applyChange({.name = name, .removed = true});
    return;
  }
  applyChange({.name = name, .created = !isLoaded, .written = isLoaded});
}

// The catalog's names and versions against what was built: one query, then
// a read of each file that changed.
void Registry::reconcileCatalog() {
  auto files = options_.catalog->List(false);
  if (!files) {
    LOG("Tenant catalog error: {}", files.error().Text());
    return;
  }
  std::set<std::string, std::less<>> names;
  for (const auto& f : *files) names.insert(f.name);
  std::map<std::string, int64_t, std::less<>> versions;
  {
    base::MutexLock lock(loadMu_);
    versions = versions_;
  }
  std::set<std::string, std::less<>> todo;
  for (const auto& [name, _] : versions)
    if (!names.contains(name)) todo.insert(name);
  for (const auto& [name, _] : Loaded())
    if (!names.contains(name)) todo.insert(name);
  for (const auto& f : *files) {
    auto it = versions.find(f.name);
    if (it == versions.end() || it->second != f.version) todo.insert(f.name);
  }
  for (const auto& name : todo) {
    if (fatal()) return;
    syncCatalogFile(name);
  }
}

CatalogStamp Registry::appliedStamp() {
  base::MutexLock lock(loadMu_);
  CatalogStamp stamp{.count = static_cast<int64_t>(versions_.size())};
  for (const auto& [_, v] : versions_) stamp.maxVersion = std::max(stamp.maxVersion, v);
  return stamp;
}

base::Status Registry::watchCatalog() {
  options_.catalog->Follow(
      [this](const std::vector<std::string>& names) {
        if (fatal()) return;
        if (names.empty()) return reconcileCatalog();
        // One write may be announced more than once in a burst.
        const std::set<std::string> distinct(names.begin(), names.end());
        for (const auto& name : distinct) syncCatalogFile(name);
      },
      [this] { return appliedStamp(); },
      [](const base::Error& e) { LOG("Tenant catalog error: {}", e.Text()); });
  if (auto f = fatal()) return base::Fail(*f);
  return {};
}

std::shared_ptr<Instance> Registry::Dispatch(std::string_view hostname) const {
  base::ReaderLock lock(instancesMux_);
  auto it = instancesByHost_.find(hostname);
  return it == instancesByHost_.end() ? nullptr : it->second;
}

std::shared_ptr<Instance> Registry::ByName(std::string_view filename) const {
  base::ReaderLock lock(instancesMux_);
  auto it = instancesByName_.find(filename);
  return it == instancesByName_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<Instance>>> Registry::Loaded() const {
  base::ReaderLock lock(instancesMux_);
  return {instancesByName_.begin(), instancesByName_.end()};
}

base::Status Registry::LockData() {
  if (auto st = createDir(options_.dataDir, "data"); !st) return st;
  auto lock = DataLock::Take(options_.dataDir);
  if (!lock) return base::Fail(lock.error());
  dataLock_.emplace(std::move(*lock));
  return {};
}

void Registry::CloseStores() { store_->Close(); }

base::Status Registry::Start() {
  if (auto st = createDir(options_.dataDir, "data"); !st) return st;
  if (auto st = createDir(options_.mediaDir, "media"); !st) return st;
  if (options_.catalog) {
    auto files = options_.catalog->List(true);
    if (!files) return base::Fail(base::Wrap("Failed to read the tenant catalog: ", files.error()));
    std::vector<std::string> names;
    {
      base::MutexLock lock(loadMu_);
      for (auto& f : *files) {
        names.push_back(f.name);
        fetched_[f.name] = std::move(f);
      }
    }
    if (auto st = loadAll(names); !st) return st;
    store_->ShedCaches();
    loaded_.store(true, std::memory_order_release);
    return {};
  }
  if (auto st = createDir(options_.configDir, "config"); !st) return st;

  // The watch is attached before the folder is listed, so that a file
  // written while the tenants load is seen by one or the other; attaching
  // it afterwards would lose such a file until its next change.
  std::optional<std::string> watchFailure;
  if (auto st = watcher_.Create(); !st) {
    watchFailure = "Failed to create file watcher: " + st.error().Text();
    watcher_.Close();
  } else if (auto wst = watcher_.Watch(options_.configDir); !wst) {
    watchFailure = "Failed to watch config directory: " + wst.error().Text();
    watcher_.Close();
  }

  std::error_code ec;
  const std::vector<std::string> names = ListTenantFiles(options_.configDir, ec);
  if (ec) return base::Fail(fmt::format("Failed to scan config directory: {}", ec.message()));

  if (auto st = loadAll(names); !st) return st;

  // Loading read a few pages of every tenant; idle tenants keep none.
  store_->ShedCaches();
  if (watchFailure) LOG("{}", *watchFailure);
  loaded_.store(true, std::memory_order_release);
  return {};
}

base::Status Registry::loadAll(const std::vector<std::string>& names) {
  const size_t per = store_->RunSize();
  // A host with no more files than a shard holds loads them one by one,
  // and opens no database before it needs one.
  if (names.size() <= per) return loadRun(names, 0, names.size());

  const size_t count = (names.size() + per - 1) / per;
  // Placed tenants go where they are, which for the files of a first
  // start is mostly one file per run; unplaced ones of a host that has
  // none yet are placed run by run, each run in a file of its own.
  if (store_->PlacedCount() == 0) {
    base::MutexLock lock(loadMu_);
    for (size_t i = 0; i < names.size(); ++i) runByFile_[names[i]] = i / per;
  }
  const size_t builders =
      std::max<size_t>(1, std::min({kStartBuilders, base::UsableCPUs(), count}));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex resultMu;
  base::Status result;
  auto work = [&] {
    for (size_t run; !failed.load() && (run = next.fetch_add(1)) < count;) {
      auto st = loadRun(names, run * per, std::min(names.size(), (run + 1) * per));
      if (!st) {
        std::lock_guard lock(resultMu);
        if (result) result = std::move(st);
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < builders; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  base::MutexLock lock(loadMu_);
  runByFile_.clear();
  runByPrefix_.clear();
  return result;
}

base::Status Registry::loadRun(const std::vector<std::string>& names, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const std::string& name = names[i];
    auto inst = build(name);
    if (!inst) {
      endAdmission(name);
      {
        base::MutexLock lock(loadMu_);
        if (fatal_) return base::Fail(*fatal_);
      }
      LOG("Failed to make instance for {}: {}", name, inst.error().Text());
      continue;
    }
    {
      base::WriterLock lock(instancesMux_);
      registerInstance(name, std::move(*inst), true);
    }
    endAdmission(name);
    LOG("Loaded {}", name);
  }
  return {};
}

base::Status Registry::Health() {
  if (!loaded_.load(std::memory_order_acquire)) return base::Fail("not loaded");
  return store_->Health();
}

base::Status Registry::Watch() {
  if (options_.catalog) return watchCatalog();
  const std::string& configDir = options_.configDir;
  WatchHandlers handlers{
      .change = [this](const Change& c) { applyChange(c); },
      .gap =
          [&](Gap gap) {
            if (fatal()) return;
            switch (gap) {
              case Gap::kGone:
                // A folder that appears before the next look is built once
                // the watch is on it, so that no change can slip in between.
                LOG("Config directory {} is gone; waiting for it to come back", configDir);
                reconcile(true);
                break;
              case Gap::kBack:
                LOG("Config directory {} is back; watching it again", configDir);
                reconcile(false);
                break;
              case Gap::kReplaced:
                LOG("Config directory {} was replaced; watching the new one", configDir);
                reconcile(false);
                break;
              case Gap::kOverflow:
                LOG("File watcher error: event queue overflow; scanning {} again", configDir);
                reconcile(false);
                break;
            }
          },
      .error = [](const base::Error& e) { LOG("File watcher error: {}", e.Text()); },
  };
  watcher_.Run(handlers);
  watcher_.Close();
  if (auto f = fatal()) return base::Fail(*f);
  return {};
}

void Registry::Stop() {
  if (options_.catalog)
    options_.catalog->StopFollowing();
  else
    watcher_.Stop();
}

}  // namespace pylon

#pragma once
// The tenant registry: the loaded tenants by host and by file name, the
// loader that fills it at start and the watcher that keeps it matching the
// configuration directory, or, in a cluster, the tenant catalog (a file
// there is built, rebuilt and dropped as a file of the folder would be,
// logged alike, once its announcement or the catalog's stamp says so). The process has one, owned
// by main; tests build their own on temporary folders.
//
// Invariant (whenever instancesMux_ is free): every entry of
// instancesByName_ is a tenant built from the file of that name as it was at
// its last settled change; namesByHost_ holds, per host, the names of the
// loaded files that name it; instancesByHost_ maps each such host to the
// tenant of the latest of those names. So when that file goes, the next one
// that names the host serves it.
//
// Builds (configuration, stores, tables) run on the loader thread without
// the registry lock; the exclusive side is taken only to swap map entries,
// so routing never waits for a build.
//
// Thread safety: Dispatch and ByName may be called from any thread. Start
// and then Watch run on one thread, the loader, which alone changes the
// registry. Stop may be called from any thread once Start has returned.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "pylon/config/catalog.hpp"
#include "pylon/host/data_lock.hpp"
#include "pylon/host/instance.hpp"
#include "pylon/host/watcher.hpp"
#include "pylon/store/backend.hpp"
#include "pylon/store/durability.hpp"

namespace pylon {

struct RegistryOptions {
  TenantOptions tenants;  // every tenant's settings
  std::string configDir;  // the tenant files, one per tenant; watched
  // Where the tenant files are instead of configDir, when set (cluster
  // mode); outlives the registry.
  TenantCatalog* catalog = nullptr;
  std::string dataDir;   // the data lock, and the embedded database files
  std::string mediaDir;  // media blobs
  // What every commit waits for, in every embedded database file
  // (DURABILITY).
  Durability durability = Durability::kFull;
  // Where the tenants' stores are; none: SQLite files in dataDir
  // (OpenEmbeddedBackend).
  std::shared_ptr<StoreBackend> store;
};

// Threads that build the tenants at the start, at most (never more than
// the CPUs the process may use). Most of a new tenant's build is SQLite
// reading its file's schema again after the previous tenant's tables, and
// most of a restart's is each file's first connections reading the whole
// schema, so builders on different files work side by side. Twelve take
// the ten runs of 1,000 tenants at once.
inline constexpr size_t kStartBuilders = 12;

class Registry {
 public:
  explicit Registry(RegistryOptions options);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const RegistryOptions& Options() const { return options_; }

  // The tenant for a Host header value, compared byte for byte; nullptr when
  // none. Takes the shared side of the registry lock for the look-up only.
  std::shared_ptr<Instance> Dispatch(std::string_view hostname) const;

  // The tenant built from the configuration file of that base name; nullptr
  // when none is loaded.
  std::shared_ptr<Instance> ByName(std::string_view filename) const;

  // Every loaded tenant with its file name, in name order: a copy taken
  // under the shared lock, for what looks at all of them now and then.
  std::vector<std::pair<std::string, std::shared_ptr<Instance>>> Loaded() const;

  // Creates the data directory and takes its lock (DataLock) for as long
  // as the registry lives, so that no second process serves the same
  // files. Errors: "Failed to create data directory: ...", then
  // DataLock::Take's. Call once, before Start.
  base::Status LockData();

  // Leaves the stores whole on their own, for a clean stop
  // (StoreBackend::Close: SQLite's write-ahead logs copied back and cut to
  // nothing). What cannot be done is logged.
  void CloseStores();

  StoreBackend& Store() const { return *store_; }

  // Creates the three directories, attaches the watch, then loads every
  // configuration file in name order. A file that fails to build is logged
  // and skipped; a watch that cannot be set up is logged after the load,
  // and Watch then returns at once. Errors end the load where it is: a
  // directory that cannot be created ("Failed to create data directory:
  // ..."), a configuration directory that cannot be listed ("Failed to scan
  // config directory: ...") and a database that cannot be opened ("Failed to
  // open database: ...").
  base::Status Start();

  // Blocks until Stop, keeping the registry in step with the configuration
  // directory. When the directory goes away, the tenants of the files that
  // went with it are unloaded; once a directory is at the path again it is
  // watched, and its files are compared with what is loaded: new ones are
  // loaded, changed ones reloaded, the others left alone. The one error is
  // a database that cannot be opened for the first tenant built here.
  // REQUIRES: Start succeeded, on this thread.
  base::Status Watch();

  // Makes Watch return once the change it is applying, if any, is done.
  void Stop();

  // Whether the host can serve: Start has loaded the configuration folder
  // and every database answers a query. The error names the first of
  // the two that is not so ("not loaded", or the database's own error).
  // Blocks on the database: call it from a worker, not an I/O thread.
  base::Status Health();

 private:
  using InstanceMap = std::map<std::string, std::shared_ptr<Instance>, std::less<>>;
  using Digest = std::array<unsigned char, 32>;

  // On the loader thread (both). registerInstance logs a host that
  // another loaded file names too, when announceDuplicate;
  // unregisterInstance gives back the tenant it removed, for the caller to
  // Cleanup once the lock is free.
  void registerInstance(const std::string& name, std::shared_ptr<Instance> inst,
                        bool announceDuplicate) REQUIRES(instancesMux_);
  std::shared_ptr<Instance> unregisterInstance(const std::string& name) REQUIRES(instancesMux_);
  // The error that ends loading and watching, once the database could not
  // be opened.
  std::optional<base::Error> fatal() EXCLUDES(loadMu_);

  // Loader thread only (and Start's builders), without the registry lock.
  // A build that passed admission holds its table prefix until
  // endAdmission, which the caller calls once the tenant is registered
  // (or was not built), so that two files with one prefix are never built
  // at the same time.
  base::Result<std::shared_ptr<Instance>> build(const std::string& name);
  base::Result<std::shared_ptr<EventStore>> openStore(const std::string& tenant,
                                                      std::shared_ptr<const Config> config,
                                                      Broadcaster broadcast, StoreOptions options);
  base::Status admitSchema(const std::string& name, const Config& config);
  void endAdmission(const std::string& name);
  // Start's part: builds and registers the files; with more files than a
  // run holds (StoreBackend::RunSize), in runs on a few threads
  // (kStartBuilders). On a host with no tenant placed yet, each run is
  // placed together (for SQLite, in a file of its own).
  base::Status loadAll(const std::vector<std::string>& names);
  base::Status loadRun(const std::vector<std::string>& names, size_t from, size_t to);

  void applyChange(const Change& change);
  void reconcile(bool onlyRemovals);
  // The file's tenant configuration, from the folder or the catalog.
  base::Result<Config> loadConfig(const std::string& name) EXCLUDES(loadMu_);
  // Whether the file is there to build, in the folder or as fetched.
  bool present(const std::string& name) EXCLUDES(loadMu_);
  // Catalog mode: brings one file, or every file, in step with the catalog.
  void syncCatalogFile(const std::string& name);
  void reconcileCatalog();
  // The names and versions applied from the catalog, as a stamp.
  CatalogStamp appliedStamp() EXCLUDES(loadMu_);
  base::Status watchCatalog();

  const RegistryOptions options_;

  // The maps are written under the exclusive side of instancesMux_, by the
  // loader thread (and Start's builders while they run).
  mutable base::SharedMutex instancesMux_;
  InstanceMap instancesByHost_ GUARDED_BY(instancesMux_);
  InstanceMap instancesByName_ GUARDED_BY(instancesMux_);
  std::map<std::string, std::set<std::string>, std::less<>> namesByHost_ GUARDED_BY(instancesMux_);
  // The file of each loaded table prefix: admitting a file is one look-up,
  // not a pass over every tenant.
  std::map<std::string, std::string, std::less<>> fileBySlug_ GUARDED_BY(instancesMux_);
  // The tenants' stores; its databases are opened by the first build that
  // gets as far as storing and never closed while the registry lives: a
  // folder of broken files never opens one.
  const std::shared_ptr<StoreBackend> store_;

  // Taken by Start's builders and by the loader thread; held for look-ups
  // only, never across a build or a file's read. Taken before
  // instancesMux_ when both are held.
  base::Mutex loadMu_;
  // The content each file had when it was last built, whether the build
  // succeeded or not. After a gap in the watch it tells which files
  // changed unseen.
  std::map<std::string, Digest, std::less<>> seen_ GUARDED_BY(loadMu_);
  // Catalog mode: the version each file had when it was last built, and
  // the files read from the catalog and not built yet.
  std::map<std::string, int64_t, std::less<>> versions_ GUARDED_BY(loadMu_);
  std::map<std::string, CatalogFile, std::less<>> fetched_ GUARDED_BY(loadMu_);
  // Set when the database could not be opened. The registry cannot build
  // any tenant after that, so loading and watching end with this error.
  std::optional<base::Error> fatal_ GUARDED_BY(loadMu_);
  // Table prefixes of builds in progress, with their files.
  std::map<std::string, std::string, std::less<>> admitting_ GUARDED_BY(loadMu_);
  // While Start builds in runs: each file's run, set before the builders
  // start, and the same by storage name once its build was admitted.
  std::map<std::string, size_t, std::less<>> runByFile_ GUARDED_BY(loadMu_);
  std::map<std::string, size_t, std::less<>> runByPrefix_ GUARDED_BY(loadMu_);
  // Set once Start has gone through every file; read by Health.
  std::atomic<bool> loaded_{false};

  Watcher watcher_;
  std::optional<DataLock> dataLock_;  // set by LockData
};

}  // namespace pylon

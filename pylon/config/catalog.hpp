#pragma once
// The tenant catalog: the tenant files of a cluster, kept in a shared
// database instead of the configuration folder. Each file is a name
// ("relay-one.toml"), its TOML text exactly as written, and a version that
// every write takes anew, from one counter for the whole catalog. A write
// names the version it read (compare-and-set), so that two nodes editing
// one file at once never lose each other's change: the later one fails
// with Conflict() and reads again. Hosts and table prefixes are unique
// across the catalog, checked in the writing transaction.
//
// The registry follows the catalog (Follow) as it watches the folder on a
// single node; the administrative API and the management RPC write to it.
//
// Thread safety: every member may be called from any thread; Follow runs
// on one thread at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace pylon {

struct Config;

struct CatalogFile {
  std::string name;
  std::string text;
  int64_t version = 0;
};

// What the whole catalog is at: changes with every write.
struct CatalogStamp {
  int64_t count = 0;
  int64_t maxVersion = 0;
  friend bool operator==(const CatalogStamp&, const CatalogStamp&) = default;
};

// Causes of a failed Put or Remove, for Is().
// The file's version is no longer the one given: read again.
const base::Error& CatalogConflict();
// A create for a name the catalog holds.
const base::Error& CatalogExists();
// A replace or remove of a name it does not hold.
const base::Error& CatalogNotFound();
// Another file names the same host, or gives the same table prefix.
const base::Error& CatalogHostInUse();
const base::Error& CatalogSchemaInUse();

// Put's `expected` for a file that must not exist yet.
inline constexpr int64_t kCreate = 0;

class TenantCatalog {
 public:
  virtual ~TenantCatalog() = default;

  // Every file, in name order; with their texts unless `withText` is false.
  virtual base::Result<std::vector<CatalogFile>> List(bool withText) = 0;
  // One file; nullopt when the catalog does not hold it.
  virtual base::Result<std::optional<CatalogFile>> Get(std::string_view name) = 0;
  // Writes `text` as the file `name` when its version is `expected`
  // (kCreate: when there is none) and gives back the new version. The
  // text must decode with a host and a schema. Errors: CatalogConflict,
  // CatalogExists, CatalogNotFound, CatalogHostInUse, CatalogSchemaInUse
  // (as causes), or the database's.
  virtual base::Result<int64_t> Put(std::string_view name, std::string_view text,
                                    int64_t expected) = 0;
  // Errors: CatalogNotFound, or the database's.
  virtual base::Status Remove(std::string_view name) = 0;
  virtual base::Result<CatalogStamp> Stamp() = 0;

  // Blocks until StopFollowing, calling `changed` with the names of files
  // that were written or removed, as they are announced; with no names
  // when changes may have been missed (at the start, after announcements
  // were cut off, or when the catalog's stamp differs from `applied`, the
  // stamp of what the caller has applied), so that the caller compares
  // every file. Failures go to `error`, and following goes on.
  virtual void Follow(const std::function<void(const std::vector<std::string>&)>& changed,
                      const std::function<CatalogStamp()>& applied,
                      const std::function<void(const base::Error&)>& error) = 0;
  virtual void StopFollowing() = 0;
};

// Reads the file, applies `edit` to its decoded form and writes it back
// with the version read, reading again when another writer came first (a
// few times, then CatalogConflict). The secret stays as written. Errors:
// CatalogNotFound, "Failed to parse config file %s: %w", "Failed to encode
// config file %s: %w", Put's.
base::Status EditCatalogFile(TenantCatalog& catalog, std::string_view name,
                             const std::function<void(Config&)>& edit);

}  // namespace pylon

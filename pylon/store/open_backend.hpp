#pragma once
// Which backend holds the tenants' stores: the one place that knows both.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "pylon/store/backend.hpp"
#include "pylon/store/durability.hpp"

namespace pylon {

struct BackendSettings {
  // DATABASE_URL: a postgresql:// or postgres:// URL, or empty for SQLite
  // files in `dataDir`.
  std::string databaseUrl;
  std::string dataDir;
  // What every SQLite commit waits for (PostgreSQL's commits always wait
  // for durability).
  Durability durability = Durability::kFull;
  // How long a server that is not reachable yet is waited for at start.
  std::chrono::seconds connectWait{30};
};

// SQLite files in `dataDir`, every commit waiting for `durability`. Opens
// nothing yet.
std::shared_ptr<StoreBackend> OpenEmbeddedBackend(std::string dataDir, Durability durability);

// The backend `settings` name. A PostgreSQL server that cannot be reached
// is tried again every second, each failure logged ("Waiting for the
// database at <url without password>: <why>"), until `connectWait` has
// passed. Errors: "DATABASE_URL: <why it does not parse>", "DATABASE_URL:
// no database at <url> within <n> s: <last failure>", or the schema
// migration's.
base::Result<std::shared_ptr<StoreBackend>> OpenBackend(const BackendSettings& settings);

// A database URL fit for the log: its password, if any, masked.
std::string LoggableDatabaseUrl(const std::string& url);

}  // namespace pylon

#pragma once
// Which backend holds the tenants' stores: the one place that knows both.

#include <memory>
#include <string>

#include "pylon/store/backend.hpp"
#include "pylon/store/durability.hpp"

namespace pylon {

// SQLite files in `dataDir`, every commit waiting for `durability`. Opens
// nothing yet.
std::shared_ptr<StoreBackend> OpenEmbeddedBackend(std::string dataDir, Durability durability);

}  // namespace pylon

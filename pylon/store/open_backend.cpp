#include "pylon/store/open_backend.hpp"

#include "pylon/store/sqlite_backend.hpp"

namespace pylon {

std::shared_ptr<StoreBackend> OpenEmbeddedBackend(std::string dataDir, Durability durability) {
  return std::make_shared<SqliteBackend>(std::move(dataDir),
                                         DatabaseOptions{.durability = durability});
}

}  // namespace pylon

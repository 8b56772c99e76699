#include "pylon/store/open_backend.hpp"

#include <fmt/core.h>

#include <thread>

#include "base/log.hpp"
#include "pylon/store/pg/url.hpp"
#include "pylon/store/pg_backend.hpp"
#include "pylon/store/sqlite_backend.hpp"

namespace pylon {
namespace {

constexpr auto kRetryEvery = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<StoreBackend> OpenEmbeddedBackend(std::string dataDir, Durability durability) {
  return std::make_shared<SqliteBackend>(std::move(dataDir),
                                         DatabaseOptions{.durability = durability});
}

base::Result<std::shared_ptr<StoreBackend>> OpenBackend(const BackendSettings& settings) {
  if (settings.databaseUrl.empty())
    return OpenEmbeddedBackend(settings.dataDir, settings.durability);
  const std::string& url = settings.databaseUrl;
  if (auto st = pg::CheckUrl(url); !st) return base::Fail(base::Wrap("DATABASE_URL: ", st.error()));
  const std::string shown = pg::MaskUrl(url);
  const auto deadline = std::chrono::steady_clock::now() + settings.connectWait;
  for (;;) {
    auto opened = PgBackend::Open(url);
    if (opened) return std::shared_ptr<StoreBackend>(std::move(*opened));
    if (!opened.error().Is(pg::ConnectionLost())) return base::Fail(opened.error());
    if (std::chrono::steady_clock::now() + kRetryEvery > deadline)
      return base::Fail(base::Wrap(fmt::format("DATABASE_URL: no database at {} within {} s: ",
                                               shown, settings.connectWait.count()),
                                   opened.error()));
    LOG("Waiting for the database at {}: {}", shown, opened.error().Text());
    std::this_thread::sleep_for(kRetryEvery);
  }
}

std::string LoggableDatabaseUrl(const std::string& url) { return pg::MaskUrl(url); }

}  // namespace pylon

#include "cmd/relay/transfer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/core.h>

#include "base/log.hpp"
#include "pylon/config/config.hpp"
#include "pylon/config/paths.hpp"
#include "pylon/host/data_lock.hpp"
#include "pylon/host/transfer.hpp"
#include "pylon/store/open_backend.hpp"
#include "pylon/store/slug.hpp"

namespace pylon {
namespace {

constexpr char kUsage[] =
    "usage: pylon export [TENANT...] > FILE\n"
    "       pylon import [--into TENANT] [FILE]";

// A tenant of CONFIG: its file and table prefix.
struct Tenant {
  std::string file;
  std::string prefix;
  std::shared_ptr<const Config> config;
};

// Every tenant file of CONFIG that loads; a file that does not is logged
// and left out.
base::Result<std::vector<Tenant>> tenantsOf(const std::string& dir) {
  std::error_code ec;
  const std::vector<std::string> names = ListTenantFiles(dir, ec);
  if (ec) return base::Fail(fmt::format("Failed to scan config directory: {}", ec.message()));
  std::vector<Tenant> tenants;
  for (const std::string& name : names) {
    auto config = LoadConfig(dir, name);
    if (!config) {
      LOG("Skipping {}: {}", name, config.error().Text());
      continue;
    }
    tenants.push_back(
        {name, Slugify(config->Schema), std::make_shared<const Config>(std::move(*config))});
  }
  return tenants;
}

bool names(const Tenant& tenant, const std::string& word) {
  return word == tenant.file || word + ".toml" == tenant.file || word == tenant.prefix;
}

// The opened, initialised stores of the tenants, by table prefix.
class Stores {
 public:
  // The backend the server would open. Errors: OpenBackend's.
  static base::Result<Stores> Open(const TransferSettings& settings) {
    auto backend = OpenBackend({.databaseUrl = settings.databaseUrl,
                                .dataDir = settings.dataDir,
                                .durability = settings.durability,
                                .connectWait = settings.databaseWait});
    if (!backend) return base::Fail(backend.error());
    return Stores(std::move(*backend));
  }

  // Leaves the stores whole on their own, as a server's clean stop does.
  void Close() { backend_->Close(); }

  // Places a tenant seen for the first time when `place`; else a tenant
  // never placed has no store (nullptr).
  base::Result<EventStore*> Open(const Tenant& tenant, bool place) {
    if (auto it = open_.find(tenant.prefix); it != open_.end()) return it->second.get();
    if (!place) {
      auto placed = backend_->Placed(tenant.prefix);
      if (!placed) return base::Fail(placed.error());
      if (!*placed) return nullptr;
    }
    auto store = backend_->OpenStore(tenant.prefix, tenant.config, nullptr, {});
    if (!store) return base::Fail(store.error());
    if (auto st = (*store)->Init(); !st) return base::Fail(st.error());
    return (open_[tenant.prefix] = std::move(*store)).get();
  }

 private:
  explicit Stores(std::shared_ptr<StoreBackend> backend) : backend_(std::move(backend)) {}

  std::shared_ptr<StoreBackend> backend_;
  std::map<std::string, std::shared_ptr<EventStore>, std::less<>> open_;
};

int runExport(const std::vector<std::string>& words, const TransferSettings& settings) {
  auto tenants = tenantsOf(settings.configDir);
  if (!tenants) {
    LOG("{}", tenants.error().Text());
    return 1;
  }
  std::vector<const Tenant*> chosen;
  for (const std::string& word : words) {
    const Tenant* found = nullptr;
    for (const Tenant& t : *tenants)
      if (names(t, word)) found = &t;
    if (found == nullptr) {
      LOG("No tenant file or table prefix {} in {}", word, settings.configDir);
      return 1;
    }
    chosen.push_back(found);
  }
  if (words.empty())
    for (const Tenant& t : *tenants) chosen.push_back(&t);

  auto stores = Stores::Open(settings);
  if (!stores) {
    LOG("{}", stores.error().Text());
    return 1;
  }
  uint64_t total = 0;
  for (const Tenant* t : chosen) {
    auto store = stores->Open(*t, false);
    if (!store) {
      LOG("Failed to open the events of {}: {}", t->file, store.error().Text());
      return 1;
    }
    if (*store == nullptr) continue;  // never stored anything
    auto written = ExportTenant(**store, t->prefix, stdout);
    if (!written) {
      LOG("{}", written.error().Text());
      return 1;
    }
    total += *written;
  }
  LOG("Exported {} events of {} {}", total, chosen.size(),
      chosen.size() == 1 ? "tenant" : "tenants");
  return 0;
}

int runImport(const std::vector<std::string>& words, const TransferSettings& settings) {
  ImportOptions options;
  std::string path;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--into" && i + 1 < words.size()) {
      options.into = words[++i];
    } else if (path.empty() && !words[i].starts_with("--")) {
      path = words[i];
    } else {
      LOG("{}", kUsage);
      return 2;
    }
  }
  auto tenants = tenantsOf(settings.configDir);
  if (!tenants) {
    LOG("{}", tenants.error().Text());
    return 1;
  }
  if (!options.into.empty()) {
    bool known = false;
    for (const Tenant& t : *tenants)
      if (names(t, options.into)) {
        options.into = t.prefix;
        known = true;
      }
    if (!known) {
      LOG("No tenant file or table prefix {} in {}", options.into, settings.configDir);
      return 1;
    }
  }
  std::error_code made;
  std::filesystem::create_directories(settings.dataDir, made);
  auto lock = DataLock::Take(settings.dataDir);
  if (!lock) {
    LOG("{}", lock.error().Text());
    return 1;
  }
  std::FILE* in = stdin;
  if (!path.empty()) {
    in = std::fopen(path.c_str(), "r");
    if (in == nullptr) {
      LOG("Failed to open {}: {}", path, std::strerror(errno));
      return 1;
    }
  }
  auto stores = Stores::Open(settings);
  if (!stores) {
    if (in != stdin) std::fclose(in);
    LOG("{}", stores.error().Text());
    return 1;
  }
  auto counts = ImportEvents(
      in,
      [&](const std::string& prefix) -> base::Result<EventStore*> {
        for (const Tenant& t : *tenants)
          if (t.prefix == prefix) return stores->Open(t, true);
        return base::Fail(fmt::format("no tenant file in this host has table prefix {}", prefix));
      },
      options);
  if (in != stdin) std::fclose(in);
  stores->Close();
  if (!counts) {
    LOG("{}", counts.error().Text());
    return 1;
  }
  LOG("Imported {} lines: {} stored, {} already stored, {} refused", counts->lines, counts->stored,
      counts->duplicates, counts->refused);
  return counts->refused == 0 ? 0 : 1;
}

}  // namespace

int RunTransferCommand(const std::vector<std::string>& args, const TransferSettings& settings) {
  if (args.empty()) {
    LOG("{}", kUsage);
    return 2;
  }
  const std::vector<std::string> words(args.begin() + 1, args.end());
  if (args[0] == "export") return runExport(words, settings);
  if (args[0] == "import") return runImport(words, settings);
  LOG("{}", kUsage);
  return 2;
}

}  // namespace pylon

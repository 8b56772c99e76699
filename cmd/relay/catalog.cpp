#include "cmd/relay/catalog.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "base/log.hpp"
#include "nostr/keys.hpp"
#include "pylon/cluster/pg_catalog.hpp"
#include "pylon/config/atomic_file.hpp"
#include "pylon/config/paths.hpp"

namespace pylon {
namespace {

constexpr char kUsage[] =
    "usage: pylon catalog import DIR\n"
    "       pylon catalog export DIR";

int runImport(TenantCatalog& catalog, const std::string& dir) {
  std::error_code ec;
  const std::vector<std::string> names = ListTenantFiles(dir, ec);
  if (ec) {
    LOG("Failed to scan {}: {}", dir, ec.message());
    return 1;
  }
  size_t imported = 0;
  for (const auto& name : names) {
    std::ifstream in(JoinPath(dir, name), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) {
      LOG("Failed to import {}: cannot read the file", name);
      continue;
    }
    auto existing = catalog.Get(name);
    base::Result<int64_t> put = base::Fail("not written");
    if (existing) {
      put = catalog.Put(name, text, *existing ? (*existing)->version : kCreate);
      if (*existing) nostr::WipeSecretText((*existing)->text);
    }
    nostr::WipeSecretText(text);
    if (!existing || !put) {
      LOG("Failed to import {}: {}", name, (!existing ? existing.error() : put.error()).Text());
      continue;
    }
    LOG("Imported {}", name);
    ++imported;
  }
  LOG("Imported {} of {} tenant files into the catalog", imported, names.size());
  return imported == names.size() ? 0 : 1;
}

int runExport(TenantCatalog& catalog, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    LOG("Failed to create {}: {}", dir, ec.message());
    return 1;
  }
  auto files = catalog.List(true);
  if (!files) {
    LOG("Failed to read the tenant catalog: {}", files.error().Text());
    return 1;
  }
  size_t exported = 0;
  for (auto& f : *files) {
    auto st = WriteFileAtomically(JoinPath(dir, f.name), f.text);
    nostr::WipeSecretText(f.text);
    if (!st) {
      LOG("Failed to export {}: {}", f.name, st.error().Text());
      continue;
    }
    LOG("Exported {}", f.name);
    ++exported;
  }
  LOG("Exported {} of {} tenant files to {}", exported, files->size(), dir);
  return exported == files->size() ? 0 : 1;
}

}  // namespace

int RunCatalogCommand(const std::vector<std::string>& args, const std::string& databaseURL) {
  if (args.size() != 2 || (args[0] != "import" && args[0] != "export")) {
    LOG("{}", kUsage);
    return 2;
  }
  if (databaseURL.empty()) {
    LOG("DATABASE_URL must name the cluster's PostgreSQL server (postgresql://...)");
    return 1;
  }
  auto catalog = PgCatalog::Open(databaseURL);
  if (!catalog) {
    LOG("DATABASE_URL: {}", catalog.error().Text());
    return 1;
  }
  return args[0] == "import" ? runImport(**catalog, args[1]) : runExport(**catalog, args[1]);
}

}  // namespace pylon

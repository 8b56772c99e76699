#include "pylon/config/catalog.hpp"

#include <fmt/core.h>

#include "nostr/keys.hpp"
#include "pylon/config/config.hpp"

namespace pylon {

const base::Error& CatalogConflict() {
  return base::FixedError<"the file was changed by another writer; try again">();
}
const base::Error& CatalogExists() { return base::FixedError<"the file exists">(); }
const base::Error& CatalogNotFound() { return base::FixedError<"no such file">(); }
const base::Error& CatalogHostInUse() { return base::FixedError<"host is already in use">(); }
const base::Error& CatalogSchemaInUse() { return base::FixedError<"schema is already in use">(); }

base::Status EditCatalogFile(TenantCatalog& catalog, std::string_view name,
                             const std::function<void(Config&)>& edit) {
  // Each lost race means another write landed in between: a few are rare,
  // more are a file written without pause, and the caller is told.
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto file = catalog.Get(name);
    if (!file) return base::Fail(file.error());
    if (!*file) return base::Fail(CatalogNotFound());
    auto c = DecodeConfig((*file)->text);
    nostr::WipeSecretText((*file)->text);
    if (!c)
      return base::Fail(
          base::Wrap(fmt::format("Failed to parse config file {}: ", name), c.error()));
    edit(*c);
    auto text = EncodeConfig(*c, c->Secret);
    nostr::WipeSecretText(c->Secret);
    if (!text)
      return base::Fail(
          base::Wrap(fmt::format("Failed to encode config file {}: ", name), text.error()));
    auto put = catalog.Put(name, *text, (*file)->version);
    nostr::WipeSecretText(*text);
    if (put) return {};
    if (!put.error().Is(CatalogConflict())) return base::Fail(put.error());
  }
  return base::Fail(CatalogConflict());
}

}  // namespace pylon

#pragma once
// The blob files of the media folder that every tenant shares: one file per
// blob, named by its SHA-256 (64 lowercase hex characters) and nothing else.
//
// Invariants:
//   - A file under a hash name is whole: bytes go to a temporary file in the
//     folder (".upload.XXXXXX", mode 0600), are synced and renamed into
//     place, so readers and a crash never leave part of a blob under a real
//     name.
//   - A file is removed only when no tenant's index lists its hash, whether
//     the tenant is loaded or not: the store of every tenant is asked, not
//     the registry. The caller keeps a removal apart from uploads of the
//     same hash (the blob server's per-hash lock).
//
// Thread-safety: every function may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "blossom/server.hpp"
#include "httpd/http.hpp"

namespace pylon {

// A writer of one upload into `mediaDir`. Error: "create temporary file: ...".
base::Result<std::unique_ptr<::blossom::BlobWriter>> NewMediaWriter(const std::string& mediaDir);

// The file of `sha256`, which must be 64 lowercase hex characters.
std::string MediaPath(const std::string& mediaDir, const std::string& sha256);

// Opens the blob for reading; the open error when it cannot.
base::Result<std::shared_ptr<httpd::BodyReader>> OpenMedia(const std::string& mediaDir,
                                                           const std::string& sha256);

// Whether some tenant, loaded or not, holds an ownership record of the
// blob (StoreBackend::AnyTenantListsBlob).
using BlobListed = std::function<base::Result<bool>(const std::string& sha256)>;

// Removes the blob's file unless `listed` says some tenant still lists it.
// A missing file is success.
base::Status RemoveMediaIfUnlisted(const BlobListed& listed, const std::string& mediaDir,
                                   const std::string& sha256);

}  // namespace pylon

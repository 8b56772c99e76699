#pragma once
// The blob files of the media folder that every tenant shares: one file per
// blob, named by its SHA-256 (64 lowercase hex characters) and nothing else.
//
// Invariants:
//   - A file under a hash name is whole: bytes go to a temporary file in the
//     folder (".upload.XXXXXX", mode 0600), are synced and renamed into
//     place, so readers and a crash never leave part of a blob under a real
//     name.
//   - A file is removed only when no tenant's index in the database lists
//     its hash, whether the tenant is loaded or not: the index tables of
//     every tenant are read, not the registry. The caller keeps a removal
//     apart from uploads of the same hash (the blob server's per-hash lock).
//
// Thread-safety: every function may be called from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "blossom/server.hpp"
#include "httpd/http.hpp"
#include "pylon/store/database.hpp"

namespace pylon {

// A writer of one upload into `mediaDir`. Error: "create temporary file: ...".
base::Result<std::unique_ptr<::blossom::BlobWriter>> NewMediaWriter(const std::string& mediaDir);

// The file of `sha256`, which must be 64 lowercase hex characters.
std::string MediaPath(const std::string& mediaDir, const std::string& sha256);

// Opens the blob for reading; the open error when it cannot.
base::Result<std::shared_ptr<httpd::BodyReader>> OpenMedia(const std::string& mediaDir,
                                                           const std::string& sha256);

// True when some tenant's table in `db` holds an ownership record (kind
// 24242 with ["x", sha256]).
base::Result<bool> AnyTenantListsBlob(Database& db, const std::string& sha256);

// Removes the blob's file unless some tenant in one of `dbs` (every
// database file of the host) still lists it. A missing file is success.
base::Status RemoveMediaIfUnlisted(const std::vector<std::shared_ptr<Database>>& dbs,
                                   const std::string& mediaDir, const std::string& sha256);

}  // namespace pylon

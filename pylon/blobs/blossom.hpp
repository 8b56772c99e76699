#pragma once
// The tenant's blob storage: connects the blob server to the tenant's event
// store (ownership records) and the process-wide media folder
// (media_files.hpp), for members only.
//
// Every operation, the existence probe too, needs a member's authorization:
// a request with none gets 401 "unauthorized" (clients sign when asked), a
// token of anyone else 403 "unauthorized". An upload above kMaxBlobSize is
// refused with 413 "file too large" before membership is looked at.
// Descriptor URLs are "https://" + host + "/" + sha256 + ext.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "pylon/blobs/media_files.hpp"
#include "pylon/config/config.hpp"

namespace hearth {
class Relay;
}
namespace blossom {
class BlossomServer;
}

namespace pylon {

class EventStore;
class ManagementStore;

// Largest blob a tenant takes, in bytes.
inline constexpr int64_t kMaxBlobSize = 10 << 20;

struct BlobOptions {
  std::string mediaDir;  // the blob files, one folder for every tenant
  // Most records one list gives their owner, newest first; 0: every one.
  int64_t listCap = 0;
  // Whether mirror downloads may reach loopback, private and other
  // non-public addresses; off, only public ones.
  bool allowPrivateNetwork = false;
};

class BlossomStore {
 public:
  // `listed` answers for every tenant of the host, loaded or not.
  BlossomStore(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
               BlobListed listed)
      : config_(std::move(config)), events_(std::move(events)), listed_(std::move(listed)) {}

  // Installs the blob routes on the tenant's relay, for the members of
  // `members`, keeping the bytes in `options.mediaDir`. Call once, while
  // the tenant is assembled; `relay` and `members` outlive every request it
  // serves.
  void Enable(hearth::Relay& relay, const ManagementStore& members, const BlobOptions& options);

  // The server Enable installed, or nullptr.
  const std::shared_ptr<::blossom::BlossomServer>& server() const { return server_; }

 private:
  std::shared_ptr<const Config> config_;
  std::shared_ptr<EventStore> events_;
  BlobListed listed_;
  std::shared_ptr<::blossom::BlossomServer> server_;
};

}  // namespace pylon

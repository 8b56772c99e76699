#pragma once
// Which public key owns which blob. One blob may have several owners; each
// ownership is one record.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "nostr/blossom/descriptor.hpp"
#include "nostr/event.hpp"

namespace blossom {

using nostr::blossom::BlobDescriptor;
using DescriptorVisitor = std::function<bool(const BlobDescriptor&)>;

// Thread-safety: implementations are called from many request threads at
// once.
class BlobIndex {
 public:
  virtual ~BlobIndex() = default;
  // Removes the owner's record of the blob; none is success.
  virtual base::Status Delete(const std::string& sha256, const nostr::PubKey& owner) = 0;
  // Some owner's record of the blob, or nothing.
  virtual base::Result<std::optional<BlobDescriptor>> Get(const std::string& sha256) = 0;
  // Records that `owner` has the blob; an owner's second record of one blob
  // is not made.
  virtual base::Status Keep(const BlobDescriptor& d, const nostr::PubKey& owner) = 0;
  // The owner's blobs, pulled one at a time; false from `visit` stops.
  virtual void List(const nostr::PubKey& owner, const DescriptorVisitor& visit) = 0;
};

}  // namespace blossom

#pragma once
// Which public key owns which blob. One blob may have several owners; each
// ownership is one record.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "hearth/context.hpp"
#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/nipb0/blossom/descriptor.hpp"

namespace hearth::blossom {

using nostr::nipb0::blossom::BlobDescriptor;
using DescriptorVisitor = std::function<bool(const BlobDescriptor&)>;

// Thread-safety: implementations are called from many request threads at
// once.
class BlobIndex {
 public:
  virtual ~BlobIndex() = default;
  // Removes the owner's record of the blob; none is success.
  virtual base::Status Delete(const Context& ctx, const std::string& sha256,
                              const nostr::PubKey& owner) = 0;
  // Some owner's record of the blob, or nothing.
  virtual base::Result<std::optional<BlobDescriptor>> Get(const Context& ctx,
                                                          const std::string& sha256) = 0;
  // Records that `owner` has the blob; an owner's second record of one blob
  // is not made.
  virtual base::Status Keep(const Context& ctx, const BlobDescriptor& d,
                            const nostr::PubKey& owner) = 0;
  // The owner's blobs, pulled one at a time; false from `visit` stops.
  virtual void List(const Context& ctx, const nostr::PubKey& owner,
                    const DescriptorVisitor& visit) = 0;
};

// The event store operations the index is kept with (those of a relay's
// event store).
struct EventStore {
  // The matching events in the store's order; at most `filter.limit`.
  std::function<void(const nostr::Filter&, const EventVisitor&)> QueryEvents;
  std::function<base::Status(const nostr::Event&)> SaveEvent;
  std::function<base::Status(const nostr::ID&)> DeleteEvent;
};

// The index kept as unsigned kind 24242 records in an event store:
// pubkey the owner, created_at the upload time, tags exactly
// [["x", sha256], ["type", MIME type], ["size", decimal size]], empty
// content, the id computed from them and an all-zero signature. The URL is
// not stored: ServiceURL + "/" + sha256 + GetExtension(type) when read. A
// record with fewer than three tags is not a descriptor and is skipped.
class EventStoreBlobIndexWrapper final : public BlobIndex {
 public:
  EventStoreBlobIndexWrapper(EventStore store, std::string serviceURL)
      : Store(std::move(store)), ServiceURL(std::move(serviceURL)) {}

  base::Status Delete(const Context& ctx, const std::string& sha256,
                      const nostr::PubKey& owner) override;
  // Never an error.
  base::Result<std::optional<BlobDescriptor>> Get(const Context& ctx,
                                                  const std::string& sha256) override;
  // Not atomic by itself: the blob server keeps one blob's uploads apart
  // (server.hpp), so that one owner's concurrent uploads make one record.
  base::Status Keep(const Context& ctx, const BlobDescriptor& d,
                    const nostr::PubKey& owner) override;
  // At most 1000 records.
  void List(const Context& ctx, const nostr::PubKey& owner,
            const DescriptorVisitor& visit) override;

  // The record of an ownership, and the descriptor a record reads as.
  static nostr::Event Record(const BlobDescriptor& d, const nostr::PubKey& owner);
  std::optional<BlobDescriptor> Read(const nostr::Event& record) const;

  EventStore Store;
  std::string ServiceURL;
};

// Most records one listing returns.
inline constexpr int64_t kListLimit = 1000;

}  // namespace hearth::blossom

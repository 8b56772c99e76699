#pragma once
// The tenant's blob index: which member owns which blob, kept as records in
// the tenant's own event table. A record is an unsigned kind 24242 event:
// pubkey the owner, created_at the upload time, tags exactly [["x",
// sha256], ["type", MIME type], ["size", decimal size]], empty content, the
// id computed from them and an all-zero signature. The URL is not stored:
// ServiceURL + "/" + sha256 + GetExtension(type) when read. A record with
// fewer than three tags is not a descriptor and is skipped.
//
// Thread-safety: as the event store. Keep is not atomic by itself: the
// blob server keeps one blob's uploads apart, so that one owner's
// concurrent uploads make one record.

#include <memory>
#include <optional>
#include <string>

#include "blossom/index.hpp"
#include "nostr/event.hpp"
#include "pylon/store/store.hpp"

namespace pylon {

using BlobDescriptor = ::blossom::BlobDescriptor;

class EventStoreBlobIndexWrapper final : public ::blossom::BlobIndex {
 public:
  // `listCap`: most records one List gives; 0: every one.
  EventStoreBlobIndexWrapper(std::shared_ptr<EventStore> store, std::string serviceURL,
                             int64_t listCap = 0)
      : Store(std::move(store)), ServiceURL(std::move(serviceURL)), ListCap(listCap) {}

  base::Status Delete(const std::string& sha256, const nostr::PubKey& owner) override;
  // Never an error.
  base::Result<std::optional<BlobDescriptor>> Get(const std::string& sha256) override;
  base::Status Keep(const BlobDescriptor& d, const nostr::PubKey& owner) override;
  // At most ListCap records (when above zero), newest first.
  void List(const nostr::PubKey& owner, const ::blossom::DescriptorVisitor& visit) override;

  // The record of an ownership, and the descriptor a record reads as.
  static nostr::Event Record(const BlobDescriptor& d, const nostr::PubKey& owner);
  std::optional<BlobDescriptor> Read(const nostr::Event& record) const;

  std::shared_ptr<EventStore> Store;
  std::string ServiceURL;
  int64_t ListCap = 0;
};

}  // namespace pylon

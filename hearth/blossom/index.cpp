/*
 * Keeps blob ownership as events in an event store and turns them back into descriptors. Lookups
 * build one filter from a hash, an owner or both. Record and Read are the two halves of one
 * format: the tag order the first writes is the order the second indexes by. Without a query
 * function lookups find nothing, and without a save or delete function those steps succeed and
 * change nothing.
 */
#include "hearth/blossom/index.hpp"

#include <charconv>

#include "hearth/blossom/extension.hpp"
#include "nostr/kinds.hpp"

namespace hearth::blossom {
namespace {

// An empty hash or a null owner leaves that condition out: List passes "" to match all of an
// owner's blobs, Get passes null to accept any owner.
nostr::Filter recordsOf(const std::string& sha256, const nostr::PubKey* owner, int64_t limit) {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{nostr::KindBlobs};
  if (owner) f.authors = std::vector<nostr::PubKey>{*owner};
  if (!sha256.empty()) f.tags["x"] = {sha256};
  f.limit = limit;
  return f;
}

std::optional<nostr::Event> first(const EventStore& store, const nostr::Filter& f) {
  std::optional<nostr::Event> found;
  if (!store.QueryEvents) return found;
  store.QueryEvents(f, [&](const nostr::Event& e) {
    found = e;
    return false;
  });
  return found;
}

}  // namespace

nostr::Event EventStoreBlobIndexWrapper::Record(const BlobDescriptor& d,
                                                const nostr::PubKey& owner) {
  nostr::Event e;
  e.kind = nostr::KindBlobs;
  e.pubkey = owner;
  e.createdAt = d.Uploaded;
  e.tags = {{"x", d.SHA256}, {"type", d.Type}, {"size", std::to_string(d.Size)}};
  // Computed last, because the id covers the fields set above; changing one afterwards would leave
  // it stale.
  e.id = nostr::GetID(e);
  return e;  // sig stays all zero: the record is the relay's, never sent
}

std::optional<BlobDescriptor> EventStoreBlobIndexWrapper::Read(const nostr::Event& record) const {
  if (record.tags.size() < 3) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (record.tags[i].size() < 2) return std::nullopt;
  BlobDescriptor d;
  d.SHA256 = record.tags[0][1];
  d.Type = record.tags[1][1];
  const std::string& size = record.tags[2][1];
  // "12kb" parses as 12 but stops before the end, so the size becomes 0; the record still counts
  // as a descriptor.
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), d.Size);
  if (ec != std::errc() || end != size.data() + size.size()) d.Size = 0;
  d.Uploaded = record.createdAt;
  d.URL = ServiceURL + "/" + d.SHA256 + GetExtension(d.Type);
  return d;
}

base::Status EventStoreBlobIndexWrapper::Delete(const Context&, const std::string& sha256,
                                                const nostr::PubKey& owner) {
  auto found = first(Store, recordsOf(sha256, &owner, 1));
  if (!found || !Store.DeleteEvent) return {};
  return Store.DeleteEvent(found->id);
}

base::Result<std::optional<BlobDescriptor>> EventStoreBlobIndexWrapper::Get(
    const Context&, const std::string& sha256) {
  auto found = first(Store, recordsOf(sha256, nullptr, 1));
  if (!found) return std::optional<BlobDescriptor>();
  return Read(*found);
}

base::Status EventStoreBlobIndexWrapper::Keep(const Context&, const BlobDescriptor& d,
                                              const nostr::PubKey& owner) {
  // Matches hash and owner together: another owner gets a record of their own, while a repeat by
  // the same owner succeeds and leaves the first record's type and time.
  if (first(Store, recordsOf(d.SHA256, &owner, 1))) return {};
  if (!Store.SaveEvent) return {};
  return Store.SaveEvent(Record(d, owner));
}

void EventStoreBlobIndexWrapper::List(const Context&, const nostr::PubKey& owner,
                                      const DescriptorVisitor& visit) {
  if (!Store.QueryEvents) return;
  Store.QueryEvents(recordsOf("", &owner, kListLimit), [&](const nostr::Event& e) {
    auto d = Read(e);
    // A record that Read rejects yields true, so the listing moves on instead of stopping.
    return !d || visit(*d);
  });
}

}  // namespace hearth::blossom

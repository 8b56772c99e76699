#include "pylon/blobs/blob_index.hpp"

#include <charconv>

#include "blossom/extension.hpp"
#include "nostr/kinds.hpp"

namespace pylon {
namespace {

nostr::Filter recordsOf(const std::string& sha256, const nostr::PubKey* owner) {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{nostr::KindBlobs};
  if (owner) f.authors = std::vector<nostr::PubKey>{*owner};
  if (!sha256.empty()) f.tags["x"] = {sha256};
  return f;
}

}  // namespace

nostr::Event EventStoreBlobIndexWrapper::Record(const BlobDescriptor& d,
                                                const nostr::PubKey& owner) {
  nostr::Event e;
  e.kind = nostr::KindBlobs;
  e.pubkey = owner;
  e.createdAt = d.Uploaded;
  e.tags = {{"x", d.SHA256}, {"type", d.Type}, {"size", std::to_string(d.Size)}};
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
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), d.Size);
  if (ec != std::errc() || end != size.data() + size.size()) d.Size = 0;
  d.Uploaded = record.createdAt;
  d.URL = ServiceURL + "/" + d.SHA256 + ::blossom::GetExtension(d.Type);
  return d;
}

base::Status EventStoreBlobIndexWrapper::Delete(const std::string& sha256,
                                                const nostr::PubKey& owner) {
  auto found = Store->QueryFirst(recordsOf(sha256, &owner));
  if (!found) return {};
  return Store->DeleteEvent(found->id);
}

base::Result<std::optional<BlobDescriptor>> EventStoreBlobIndexWrapper::Get(
    const std::string& sha256) {
  auto found = Store->QueryFirst(recordsOf(sha256, nullptr));
  if (!found) return std::optional<BlobDescriptor>();
  return Read(*found);
}

base::Status EventStoreBlobIndexWrapper::Keep(const BlobDescriptor& d, const nostr::PubKey& owner) {
  if (Store->QueryFirst(recordsOf(d.SHA256, &owner))) return {};
  return Store->SaveEvent(Record(d, owner));
}

void EventStoreBlobIndexWrapper::List(const nostr::PubKey& owner,
                                      const ::blossom::DescriptorVisitor& visit) {
  nostr::Filter f = recordsOf("", &owner);
  if (ListCap > 0) f.limit = ListCap;
  Store->QueryEvents(f, ListCap, [&](const nostr::Event& e) {
    auto d = Read(e);
    return !d || visit(*d);
  });
}

}  // namespace pylon

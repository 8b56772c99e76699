// The server role on any message, against a fixed set of 100 items with
// repeated timestamps and a frame limit small enough to be reached. A
// message that reads gets a reply within the limit, and that reply reads
// for a client (over another set) without error.

#include "nostr/hex.hpp"
#include "nostr/negentropy/negentropy.hpp"
#include "tests/fuzz/check.hpp"

namespace neg = nostr::negentropy;

namespace {

neg::Vector makeItems(uint8_t salt) {
  neg::Vector v;
  for (int i = 0; i < 100; ++i) {
    nostr::ID id;
    for (int j = 0; j < 32; ++j) id.bytes[j] = static_cast<uint8_t>(i * 37 + j * 11 + salt);
    v.Insert(1000 + i / 3, id);
  }
  v.Seal();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static neg::Vector server = makeItems(0);
  static neg::Vector client = makeItems(5);

  const std::string message = nostr::HexEncodeToString({data, size});
  neg::Negentropy n(server, neg::kMinFrameSizeLimit);
  auto reply = n.Reconcile(message);
  if (!reply) return 0;
  fuzz::Check(reply->size() % 2 == 0 && reply->starts_with("61"), "a reply is hex of version 0x61",
              *reply);
  fuzz::Check(reply->size() / 2 <= neg::kMinFrameSizeLimit, "a reply is within the frame limit");

  neg::Negentropy peer(client, 0);
  peer.Start();
  std::vector<nostr::ID> haves, haveNots;
  auto next = peer.Reconcile(*reply, &haves, &haveNots);
  fuzz::Check(next.has_value(), "a client reads the reply", next ? "" : next.error().Text());
  return 0;
}

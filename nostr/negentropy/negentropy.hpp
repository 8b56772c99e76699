#pragma once
// Negentropy, range-based set reconciliation: two parties holding sets of
// (timestamp, id) items exchange messages of fingerprints and id lists over
// ranges of the ordered item space until each knows which ids only the other
// has. Messages travel as lowercase hex of the binary encoding.
//
// The client calls Start() and feeds each reply to Reconcile() with its
// have/need lists; the server (the relay) answers every message with
// Reconcile(). A reply depends only on the stored items and the message: the
// delta state of timestamps is reset per message.
//
// Not safe for concurrent use: a state and its storage serve one
// reconciliation at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "nostr/negentropy/accumulator.hpp"
#include "nostr/negentropy/storage.hpp"
#include "nostr/negentropy/types.hpp"
#include "nostr/negentropy/vector.hpp"

namespace nostr::negentropy {

// The smallest frame size limit a state accepts (0 means no limit).
inline constexpr uint64_t kMinFrameSizeLimit = 4096;
// Room kept below the frame size limit for the closing range of a reply.
inline constexpr uint64_t kFrameSizeMargin = 200;
// The relay's limit for one reply, in bytes before hex encoding.
inline constexpr uint64_t kRelayFrameSizeLimit = 1048576;

class Negentropy {
 public:
  // `storage` must outlive the state and stay unchanged. A frameSizeLimit
  // of 0 means no limit; a limit below 4096 stops the process with
  // "frameSizeLimit can't be smaller than 4096, was %d".
  Negentropy(Storage& storage, uint64_t frameSizeLimit);

  // Client: the first message (hex): the version byte and the split of the
  // whole item range.
  std::string Start();

  // Server role: the reply (hex) to a message (hex). A message of another
  // protocol version draws the version byte alone. Errors are the decoding
  // failures; no partial reply comes with an error.
  base::Result<std::string> Reconcile(std::string_view message);

  // Client role: as above, appending to `haves` the ids only this party has
  // and to `haveNots` the ids only the peer has (either may be null, which
  // answers id lists as the server does). Returns the empty text when
  // reconciliation is finished. A message of another protocol version fails
  // with "unsupported negentropy protocol version %v".
  base::Result<std::string> Reconcile(std::string_view message, std::vector<ID>* haves,
                                      std::vector<ID>* haveNots);

  bool Initialized() const { return initialized_; }
  bool IsClient() const { return isClient_; }

  // "<Negentropy client|server|uninitialized with %d items>"
  std::string String() const;

 private:
  base::Result<std::string> reconcile(std::string_view message, std::vector<ID>* haves,
                                      std::vector<ID>* haveNots);

  Storage& storage_;
  uint64_t frameSizeLimit_;
  bool initialized_ = false;
  bool isClient_ = false;
};

}  // namespace nostr::negentropy

#pragma once
// The signed event record: canonical serialisation, id, signing,
// verification and the JSON form.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nostr/types.hpp"

namespace nostr {

struct Event {
  ID id;
  PubKey pubkey;
  Timestamp createdAt = 0;
  Kind kind = 0;
  Tags tags;
  std::string content;
  Signature sig{};

  friend bool operator==(const Event&, const Event&) = default;
};

// The canonical form [0,pubkey,created_at,kind,tags,content] whose SHA-256 is
// the id. Written byte by byte into one buffer reserved up front.
std::string Serialize(const Event& event);

// SHA-256 of Serialize(event).
ID GetID(const Event& event);

// True when GetID(event) equals event.id.
bool CheckID(const Event& event);

// Sets pubkey, id and sig in place. On a signer failure pubkey and id are
// already set and sig keeps its old value.
base::Status Sign(Event& event, const SecretKey& secretKey);

// BIP-340 check of sig against the recomputed digest (event.id is not used).
bool VerifySignature(const Event& event);

// The JSON object form; an all-zero id, pubkey or sig is left out.
std::string MarshalJSON(const Event& event);
// The same text appended to `out` (for writers that embed an event).
void AppendMarshalJSON(std::string& out, const Event& event);
inline std::string String(const Event& event) { return MarshalJSON(event); }

// Reads the JSON object form into `event` (fields not present keep their
// values). On error the event must not be used.
base::Status UnmarshalJSON(Event& event, std::string_view json);

}  // namespace nostr

#pragma once
// Internal to nostr: the process-wide secp256k1 context and the key checks
// shared by keys.cpp and signature.cpp. Other modules use keys.hpp and
// event.hpp instead.

#include <secp256k1.h>

#include "nostr/types.hpp"

namespace nostr::curve {

// One context for the whole process, randomised once on first use. The
// library's operations take it as const and are safe from any thread.
const secp256k1_context* Context();

// The secret reduced modulo the group order n.
SecretKey Reduce(const SecretKey& sk);

// nullptr when the bytes are a valid x-only key; otherwise why not.
const char* PubKeyProblem(const PubKey& pk);

}  // namespace nostr::curve

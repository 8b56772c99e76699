#pragma once

#include <ctime>

#include "nostr/types.hpp"

namespace nostr {

// Current wall-clock time in whole seconds.
Timestamp Now();

// The same instant as a local calendar time.
std::tm Time(Timestamp ts);

}  // namespace nostr

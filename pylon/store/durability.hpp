#pragma once
// What a commit waits for before it counts as done. The process reads it
// once (DURABILITY, in cmd/) and hands it to the registry, which opens
// every database file with it; each file keeps the one it was opened with.

#include <string_view>

#include "base/error.hpp"

namespace pylon {

// kFull: a commit waits for its WAL frames to be on disk, so what was
// acknowledged after it survives a power loss. kRelaxed: only for them to
// be handed to the operating system (synced at checkpoints), so it
// survives a crash of the process only.
enum class Durability { kFull, kRelaxed };

// The DURABILITY setting: "" or "full", "relaxed". Error:
// "\"<value>\" is neither full nor relaxed".
base::Result<Durability> ParseDurability(std::string_view value);

}  // namespace pylon

#pragma once
// The relay engine's logger: "[hearth-relay] " then date and time.

#include <string_view>

#include <fmt/core.h>

#include "base/log.hpp"

namespace hearth {

inline void RelayLog(std::string_view message) { base::LogPrefixed("[hearth-relay] ", message); }

}  // namespace hearth

#define RELAY_LOG(...) ::hearth::RelayLog(::fmt::format(__VA_ARGS__))

#include "pylon/store/durability.hpp"

#include <fmt/core.h>

namespace pylon {

base::Result<Durability> ParseDurability(std::string_view value) {
  if (value.empty() || value == "full") return Durability::kFull;
  if (value == "relaxed") return Durability::kRelaxed;
  return base::Fail(fmt::format("\"{}\" is neither full nor relaxed", value));
}

}  // namespace pylon

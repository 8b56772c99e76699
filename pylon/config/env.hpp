#pragma once
// The process environment as one table, built once on first use: four
// defaults (PORT 3334, DATA ./data, MEDIA ./media, CONFIG ./config), then
// every variable of the process environment.

#include <string>
#include <string_view>

namespace pylon {

// The table's value for `name`; when that is empty or absent, `fallback`
// when one is given, else the (possibly empty) value.
std::string Env(std::string_view name);
std::string Env(std::string_view name, std::string_view fallback);

}  // namespace pylon

#pragma once
// Paths of files in the configuration folder, joined without asking the
// file system.

#include <string>
#include <string_view>

namespace pylon {

// Joins a directory and a name and cleans the result lexically ("./config"
// and "a.toml" give "config/a.toml"; an empty directory gives the name).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace pylon

#pragma once
// Paths of files in the configuration folder, joined without asking the
// file system, and the folder's tenant files.

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pylon {

// Joins a directory and a name and cleans the result lexically ("./config"
// and "a.toml" give "config/a.toml"; an empty directory gives the name).
std::string JoinPath(std::string_view dir, std::string_view name);

// The names of the tenant files in `dir`, sorted: every entry but
// directories and names starting with "." (temporary and editor files).
// `ec` holds the error of a folder that cannot be listed.
std::vector<std::string> ListTenantFiles(const std::string& dir, std::error_code& ec);

}  // namespace pylon

#pragma once
// The JSON form of a tenant configuration that the administrative API
// carries: the file's fields under the same snake-case keys, except that a
// role object uses the role record's field names ("Pubkeys", "CanInvite",
// "CanManage"). On input keys match without regard to letter case (the last
// of several matching keys wins), unknown keys are ignored (and listed in
// Config::UnknownKeys) and absent fields keep their zero values. Boost.JSON stays inside
// config_json.cpp.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pylon/config/config.hpp"

namespace pylon {

// Decodes a JSON object (or null) into a Config, Secret included. Errors
// name the field whose value has the wrong type, or the parser's failure.
base::Result<Config> ParseConfigJSON(std::string_view json);

// Every field of `config` as one JSON object; a management methods list
// that the file does not have is null.
std::string ConfigToJSON(const Config& config);

// A string as a JSON string literal.
std::string ConfigStringJSON(std::string_view text);

// deepMerge over JSON text: both must be objects. Members of patch that are
// null remove the key, objects on both sides merge, anything else replaces.
// Errors: the parser's text, or "not a JSON object".
base::Result<std::string> MergeJSON(std::string_view base, std::string_view patch);

// The paths of the values a merge patch sets, in KeyPath form: a nested object gives its own
// members' paths, null gives the path and " removed", anything else the path. Values are never
// looked at further, so the list is safe to log. Empty when patch is not an object.
std::vector<std::string> PatchPaths(std::string_view patch);

}  // namespace pylon

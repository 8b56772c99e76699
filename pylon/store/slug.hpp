#pragma once
// A tenant's name in storage, made from its `schema` setting: every backend
// keys the tenant's rows or tables by it, and the host keeps two tenants
// from sharing one.

#include <string>
#include <string_view>

namespace pylon {

// The storage name made from a tenant's `schema` setting (the SQLite
// backend's table prefix): white space
// trimmed; quotes and apostrophes (", ', U+2019) dropped; dashes U+2012 to
// U+2015 turned into "-", "&" into "and", "@" into "at"; everything
// transliterated to ASCII ("Any-Latin; Latin-ASCII") and lower-cased; every
// character outside a-z A-Z 0-9 - _ replaced with "-", runs of "-" collapsed,
// and "-" and "_" trimmed from both ends. "Relay One" gives "relay-one",
// "relay_one" stays "relay_one".
std::string Slugify(std::string_view text);

}  // namespace pylon

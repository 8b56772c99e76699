#pragma once
// The tenant registry: the loaded tenants by host and by file name, the
// loader that fills it at start and the watcher that keeps it matching the
// configuration directory.
//
// Invariant (whenever instancesMux is free): every entry of instancesByName
// is a tenant built from the file of that name as it was at its last
// settled change; instancesByHost maps each such tenant's host to the
// tenant of the latest file, in name order, that claimed it.

#include <memory>
#include <string_view>

#include "pylon/instance.hpp"

namespace pylon {

// The tenant for a Host header value, compared byte for byte; nullptr when
// none. Takes the shared side of the registry lock for the look-up only.
std::shared_ptr<Instance> Dispatch(std::string_view hostname);

// Creates the directories, loads every configuration file, then watches the
// configuration directory. Runs on its own thread for the life of the
// process. A directory that cannot be created or listed at start ends the
// process with status 1. When the directory goes away later, the tenants of
// the files that went with it are unloaded; once a directory is at the path
// again it is watched, and its files are compared with what is loaded:
// new ones are loaded, changed ones reloaded, the others left alone.
void Start();

}  // namespace pylon

#pragma once
// Moving stored events between hosts: an export writes a tenant's events as
// JSON lines, an import stores such lines in the tenants they name. Each
// line is one object, {"tenant":"<table prefix>","event":{...}}, the event
// exactly as stored; a stream may hold any number of tenants. An import
// keeps every rule of the store (a duplicate is stored once, an older
// version of a replaceable event stays out), so it may run into a host that
// already holds data, and twice over the same lines.
//
// Thread safety: each call owns its stream; the stores may be used by
// others meanwhile.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pylon/store/store.hpp"

namespace pylon {

// Writes every event of `store` to `out` as lines of tenant `tenant`,
// newest first. Returns how many it wrote. Error: "failed to write the
// export: <system text>".
base::Result<uint64_t> ExportTenant(const EventStore& store, std::string_view tenant,
                                    std::FILE* out);

struct ImportOptions {
  // When set, every line goes to this tenant, whatever it names: moving
  // one tenant's history under another table prefix.
  std::string into;
  // Saves waiting for their commit at most: they share the writer's
  // commits.
  size_t inflight = 2048;
  // Longest line read: an event a client may send, with room for the
  // line's wrapper; a longer line is refused without being held whole.
  size_t maxLineBytes = 1 << 20;
  // Refused lines logged one by one at most; the rest are counted.
  int loggedRefusals = 20;
};

struct ImportCounts {
  uint64_t lines = 0;       // non-empty lines read
  uint64_t stored = 0;      // events stored, or replaceable ones decided against a newer version
  uint64_t duplicates = 0;  // events already stored
  uint64_t refused = 0;     // lines that are not an event of a known tenant
};

// The store of a tenant by its table prefix; an error when the host has no
// such tenant.
using StoreForTenant = std::function<base::Result<EventStore*>(const std::string& tenant)>;

// Reads lines from `in` and stores each event in its tenant's store. A line
// longer than `maxLineBytes`, one that does not parse, an event whose id or signature does not
// check, a tenant `storeFor` does not know and an event the store refuses are counted in `refused`
// and logged with their line number; the import goes on with the next line. Returns once every save
// has ended. Error: "failed to read the import: <system text>".
base::Result<ImportCounts> ImportEvents(std::FILE* in, const StoreForTenant& storeFor,
                                        const ImportOptions& options = {});

}  // namespace pylon

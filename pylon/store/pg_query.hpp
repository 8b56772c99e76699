#pragma once
// Turns a filter into one SELECT over the PostgreSQL tables, for one
// tenant: the same conditions, order and limit as the SQLite query
// (query.hpp), every value a bound parameter ($1 is the tenant's id).
//
// Search goes through the tokens of pylon/store/pg/search.hpp, the SQLite
// store's matches.

#include <cstdint>
#include <optional>
#include <string>

#include "nostr/filter.hpp"
#include "pylon/store/pg/pg.hpp"

namespace pylon {

struct PgQuery {
  std::string sql;
  pg::Params params;
};

struct PgQueryOptions {
  // The columns of EventStore::IDRow, and the tags only for the rows that
  // may need them, as the SQLite query does (query.hpp).
  bool idsOnly = false;
  nostr::Kind reservedKind = 0;
  std::string reservedPrefix;
  // Among events of equal created_at, the one stored last comes first.
  bool lastStoredFirst = false;
  // SELECT count(*) of the matches instead.
  bool count = false;
};

// The statement for `filter` in tenant `tenant`, with LIMIT `limit` when it
// is above zero. nullopt when the filter can match no event (an empty ids,
// authors or kinds list, a tag entry without values, a search without a
// token or with one too long to be indexed).
std::optional<PgQuery> BuildPgQuery(int64_t tenant, const nostr::Filter& filter, int64_t limit,
                                    const PgQueryOptions& options = {});

}  // namespace pylon

#include "pylon/store/pg_query.hpp"

#include <algorithm>
#include <vector>

#include "nostr/kinds.hpp"
#include "pylon/store/pg/migrations.hpp"
#include "pylon/store/pg/search.hpp"

namespace pylon {
namespace {

// Adds `n` placeholders after the `next` one to `sql`, as "($a,$b,...)".
void appendPlaceholders(std::string& sql, int& next, size_t n) {
  sql += '(';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) sql += ',';
    sql += '$' + std::to_string(next++);
  }
  sql += ')';
}

}  // namespace

std::optional<PgQuery> BuildPgQuery(int64_t tenant, const nostr::Filter& filter, int64_t limit,
                                    const PgQueryOptions& options) {
  if ((filter.ids && filter.ids->empty()) || (filter.authors && filter.authors->empty()) ||
      (filter.kinds && filter.kinds->empty()))
    return std::nullopt;
  for (const auto& [name, values] : filter.tags)
    if (values.empty()) return std::nullopt;

  PgQuery q;
  int next = 1;
  q.params.Int(tenant);
  ++next;
  std::vector<std::string> where{"e.tenant = $1"};

  std::string columns;
  if (options.count) {
    columns = "1";
  } else if (options.idsOnly) {
    std::string needsTags = "e.kind BETWEEN " + std::to_string(nostr::KindSimpleGroupMetadata) +
                            " AND " + std::to_string(nostr::KindSimpleGroupRoles) +
                            " OR strpos(e.tags, '[\"h\",') > 0";
    if (!options.reservedPrefix.empty())
      needsTags += " OR e.kind = " + std::to_string(options.reservedKind);
    columns = "e.id, e.created_at, e.kind, CASE WHEN " + needsTags + " THEN e.tags END";
  } else {
    columns = "e.id, e.created_at, e.kind, e.pubkey, e.content, e.tags, e.sig";
  }

  if (!filter.search.empty()) {
    auto tokens = pg::SearchQuery(filter.search);
    if (!tokens || tokens->empty()) return std::nullopt;
    where.push_back("e.search @@ $" + std::to_string(next++) + "::tsquery");
    q.params.Text(*tokens);
  }
  auto inList = [&](std::string_view column, size_t n) {
    std::string cond(column);
    cond += " IN ";
    appendPlaceholders(cond, next, n);
    where.push_back(std::move(cond));
  };
  if (filter.ids) {
    inList("e.id", filter.ids->size());
    for (const auto& id : *filter.ids) q.params.Bytes(id.bytes);
  }
  if (filter.authors) {
    inList("e.pubkey", filter.authors->size());
    for (const auto& pk : *filter.authors) q.params.Bytes(pk.bytes);
  }
  if (filter.kinds) {
    inList("e.kind", filter.kinds->size());
    for (nostr::Kind k : *filter.kinds) q.params.Int(k);
  }
  if (filter.since != 0) {
    where.push_back("e.created_at >= $" + std::to_string(next++));
    q.params.Int(filter.since);
  }
  if (filter.until != 0) {
    where.push_back("e.created_at <= $" + std::to_string(next++));
    q.params.Int(filter.until);
  }
  for (const auto& [name, values] : filter.tags) {
    std::string cond;
    const std::string key = "$" + std::to_string(next++);
    // A value too long for a tag row is only in the tags.
    const bool rows =
        name.size() == 1 && std::all_of(values.begin(), values.end(), [](const auto& v) {
          return v.size() <= pg::kMaxTagRowValueBytes;
        });
    if (rows) {
      cond = "e.id IN (SELECT t.event_id FROM event_tags t WHERE t.tenant = $1 AND t.key = " + key +
             " AND t.value IN ";
      appendPlaceholders(cond, next, values.size());
      cond += ')';
    } else {
      // Only one-character names have tag rows; longer ones are looked up
      // in the row's tags: some tag [name, value, ...] with an accepted
      // value.
      cond = "EXISTS (SELECT 1 FROM jsonb_array_elements(e.tags::jsonb) AS t(v) WHERE t.v->>0 = " +
             key + " AND t.v->>1 IN ";
      appendPlaceholders(cond, next, values.size());
      cond += ')';
    }
    where.push_back(std::move(cond));
    q.params.Text(name);
    for (const auto& v : values) q.params.Text(v);
  }

  q.sql = "SELECT " + columns + " FROM events e";
  for (size_t i = 0; i < where.size(); ++i) {
    q.sql += i == 0 ? " WHERE " : " AND ";
    q.sql += where[i];
  }
  if (!options.count) {
    q.sql += " ORDER BY e.created_at DESC";
    // `stored` grows with every row stored, so it orders by storage.
    if (options.lastStoredFirst) q.sql += ", e.stored DESC";
  }
  if (limit > 0) q.sql += " LIMIT " + std::to_string(limit);
  if (options.count) q.sql = "SELECT count(*) FROM (" + q.sql + ") AS subquery";
  return q;
}

}  // namespace pylon

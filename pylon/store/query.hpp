#pragma once
// Turns a filter into one SELECT over a tenant's tables. Every value from
// the filter is a bound parameter; only table names (quoted identifiers)
// and the numeric limit are part of the text.
//
// Conditions, joined with AND, in this order: search (full-text MATCH, or
// content LIKE without the full-text index), ids, authors, kinds, since,
// until, then one per tag entry. A one-character tag name goes through the
// tag table and its (key, value, created_at, event rowid) index; a longer
// name is checked against the tags JSON of the row, since only
// one-character names have tag rows. Without ids, authors or a full-text
// search, the first one-character tag entry leads: the statement reads its
// tag rows joined to their events, grouped by event. The order is newest
// first (created_at DESC), with no second key unless asked for, or when a
// tag leads (then the last stored first).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nostr/filter.hpp"
#include "pylon/store/schema.hpp"

namespace pylon {

struct SqlQuery {
  std::string sql;
  std::vector<std::variant<int64_t, std::string>> params;  // in placeholder order
};

struct QueryOptions {
  // The full-text table exists: search goes through MATCH, else LIKE.
  bool fullText = false;
  // Search as the plain words of the text, each a quoted phrase, instead of
  // the text as a full-text query (for texts that are not valid queries).
  bool quoteSearchWords = false;
  // Select only what set reconciliation and the read policy need, without
  // the event's content or signature: id, created_at, kind, and the tags
  // (NULL unless the row may be a group's, by kind or an "h" tag, or is of
  // `reservedKind` while `reservedPrefix` is not empty), from which the
  // caller reads the group id and the reserved data.
  bool idsOnly = false;
  nostr::Kind reservedKind = 0;
  std::string reservedPrefix;
  // With idsOnly: id, created_at, kind and rowid, without the tags, so
  // that for a filter of kinds and times the index of kind, created_at and
  // id answers alone; the caller reads the tags of the rows that need them
  // itself (hTaggedOnly, and by rowid). A filter of every event (no kinds,
  // times or limit) is read through that index too, sorted.
  bool tagsApart = false;
  // rowid, kind and tags of the matching events that have an "h" tag,
  // read through the partial index of those (kHTaggedCondition): for a
  // filter without ids, authors, tag conditions or search. All of them,
  // in no fixed order: the limit is not applied.
  bool hTaggedOnly = false;
  // Among events of equal created_at, the one stored last comes first.
  bool lastStoredFirst = false;
};

// The statement for `filter`, with LIMIT `limit` when it is above zero (the
// filter's own limit is not consulted). nullopt when the filter can match
// no event at all: a present but empty ids, authors or kinds list, a tag
// entry without values, or a search with quoteSearchWords that has no words.
std::optional<SqlQuery> BuildQuery(const Schema& schema, const nostr::Filter& filter, int64_t limit,
                                   const QueryOptions& options = {});

// Whether the ids-only read takes the tags of a row of `kind` whatever
// they hold: the group metadata kinds, and the reserved kind while
// reservedPrefix is not empty.
bool KindNeedsTags(nostr::Kind kind, const QueryOptions& options);

// The words of `text` (split at white space), each as a quoted full-text
// phrase with inner quotes doubled, joined by spaces: `say "hi` gives
// `"say" """hi"`. Empty when the text has no words.
std::string QuoteSearchWords(std::string_view text);

}  // namespace pylon

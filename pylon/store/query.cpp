#include "pylon/store/query.hpp"

#include "nostr/keys.hpp"
#include "nostr/kinds.hpp"

namespace pylon {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void appendPlaceholders(std::string& sql, size_t n) {
  sql += '(';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) sql += ',';
    sql += '?';
  }
  sql += ')';
}

}  // namespace

std::string QuoteSearchWords(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) break;
    if (!out.empty()) out += ' ';
    out += '"';
    for (; i < text.size() && !isSpace(text[i]); ++i) {
      if (text[i] == '"') out += '"';
      out += text[i];
    }
    out += '"';
  }
  return out;
}

bool KindNeedsTags(nostr::Kind kind, const QueryOptions& options) {
  return (kind >= nostr::KindSimpleGroupMetadata && kind <= nostr::KindSimpleGroupRoles) ||
         (!options.reservedPrefix.empty() && kind == options.reservedKind);
}

std::optional<SqlQuery> BuildQuery(const Schema& schema, const nostr::Filter& filter, int64_t limit,
                                   const QueryOptions& options) {
  if ((filter.ids && filter.ids->empty()) || (filter.authors && filter.authors->empty()) ||
      (filter.kinds && filter.kinds->empty()))
    return std::nullopt;
  for (const auto& [name, values] : filter.tags)
    if (values.empty()) return std::nullopt;

  const std::string events = schema.Quoted("events");
  SqlQuery q;
  std::vector<std::string> where;

  const bool fullTextSearch = !filter.search.empty() && options.fullText;
  // A one-character tag condition leads when neither ids nor authors (each
  // with an index of its own, and usually fewer events) do: the tag index
  // gives the matching rows newest first, the last stored first among
  // equal times, each with its event's rowid, so a limit stops the walk
  // early and nothing is sorted. An event with several matching tag rows
  // (the same value twice, or two of the values) is one group.
  const std::string* drivingTag = nullptr;
  // (The reads of reconciliation's index paths have no tag condition.)
  if (!fullTextSearch && !filter.ids && !filter.authors && !options.hTaggedOnly &&
      !options.tagsApart)
    for (const auto& [name, values] : filter.tags)
      if (name.size() == 1) {
        drivingTag = &name;
        break;
      }
  const std::string createdAt = drivingTag ? "t.created_at" : "created_at";

  std::string columns;
  std::string from = events;
  if (options.hTaggedOnly) {
    columns = "rowid, kind, tags";
    from += " INDEXED BY " + schema.Quoted(kHTaggedIndex);
    where.push_back(kHTaggedCondition);
  } else if (options.idsOnly && options.tagsApart) {
    columns = "id, created_at, kind, rowid";
    // Every event: sorting that index by time costs a fraction of reading
    // every row in time order, which the planner would choose.
    if (!filter.kinds && filter.since == 0 && filter.until == 0 && limit <= 0)
      from += " INDEXED BY " + schema.Quoted(kKindTimeIDIndex);
  } else if (options.idsOnly) {
    // The group id and the reserved data need the event's tags; they are
    // read (and decoded by the caller) only for the rows that may need
    // them: group kinds, events whose stored tags (our own compact JSON,
    // where `["h",` can only open an "h" tag with a value) hold an "h" tag,
    // and the reserved kind.
    // The SQL form of KindNeedsTags.
    const std::string groupKind = events + ".kind BETWEEN " +
                                  std::to_string(nostr::KindSimpleGroupMetadata) + " AND " +
                                  std::to_string(nostr::KindSimpleGroupRoles);
    std::string needsTags = groupKind + " OR instr(" + events + ".tags, '[\"h\",') > 0";
    if (!options.reservedPrefix.empty())
      needsTags += " OR " + events + ".kind = " + std::to_string(options.reservedKind);
    columns = events + ".id, " + events + ".created_at, " + events + ".kind, CASE WHEN " +
              needsTags + " THEN " + events + ".tags END";
  } else if (fullTextSearch || drivingTag) {
    columns = events + ".id, " + events + ".created_at, " + events + ".kind, " + events +
              ".pubkey, " + events + ".content, " + events + ".tags, " + events + ".sig";
  } else {
    columns = "id, created_at, kind, pubkey, content, tags, sig";
  }
  if (fullTextSearch) {
    const std::string fts = schema.Quoted("events_fts");
    q.sql = "SELECT " + columns + " FROM " + events + " JOIN " + fts + " ON " + events +
            ".rowid = " + fts + ".rowid";
    where.push_back(fts + " MATCH ?");
    if (options.quoteSearchWords) {
      std::string words = QuoteSearchWords(filter.search);
      if (words.empty()) return std::nullopt;
      q.params.emplace_back(std::move(words));
    } else {
      q.params.emplace_back(filter.search);
    }
  } else {
    if (drivingTag) {
      q.sql = "SELECT " + columns + " FROM " + schema.Quoted("event_tags") + " AS t JOIN " +
              events + " ON " + events + ".rowid = t.event_rowid";
      std::string cond = "t.key = ? AND t.value IN ";
      appendPlaceholders(cond, filter.tags.at(*drivingTag).size());
      where.push_back(std::move(cond));
      q.params.emplace_back(*drivingTag);
      for (const auto& v : filter.tags.at(*drivingTag)) q.params.emplace_back(v);
    } else {
      q.sql = "SELECT " + columns + " FROM " + from;
    }
    if (!filter.search.empty()) {
      where.push_back("content LIKE ?");
      q.params.emplace_back("%" + filter.search + "%");
    }
  }

  auto inList = [&](std::string_view column, size_t n) {
    std::string cond(column);
    cond += " IN ";
    appendPlaceholders(cond, n);
    where.push_back(std::move(cond));
  };
  if (filter.ids) {
    inList("id", filter.ids->size());
    for (const auto& id : *filter.ids) q.params.emplace_back(nostr::Hex(id));
  }
  if (filter.authors) {
    inList("pubkey", filter.authors->size());
    for (const auto& pk : *filter.authors) q.params.emplace_back(nostr::Hex(pk));
  }
  if (filter.kinds) {
    inList("kind", filter.kinds->size());
    for (nostr::Kind k : *filter.kinds) q.params.emplace_back(static_cast<int64_t>(k));
  }
  if (filter.since != 0) {
    where.push_back(createdAt + " >= ?");
    q.params.emplace_back(static_cast<int64_t>(filter.since));
  }
  if (filter.until != 0) {
    where.push_back(createdAt + " <= ?");
    q.params.emplace_back(static_cast<int64_t>(filter.until));
  }
  for (const auto& [name, values] : filter.tags) {
    if (drivingTag && name == *drivingTag) continue;
    std::string cond;
    if (name.size() == 1) {
      cond = events + ".rowid IN (SELECT event_rowid FROM " + schema.Quoted("event_tags") +
             " WHERE key = ? AND value IN ";
      appendPlaceholders(cond, values.size());
      cond += ')';
    } else {
      // Only one-character names have tag rows; longer ones are looked up
      // in the row's tags JSON: some tag [name, value, ...] with an
      // accepted value.
      cond = "EXISTS (SELECT 1 FROM json_each(" + events +
             ".tags) WHERE json_extract(value, '$[0]') = ? AND json_extract(value, '$[1]') IN ";
      appendPlaceholders(cond, values.size());
      cond += ')';
    }
    where.push_back(std::move(cond));
    q.params.emplace_back(name);
    for (const auto& v : values) q.params.emplace_back(v);
  }

  for (size_t i = 0; i < where.size(); ++i) {
    q.sql += i == 0 ? " WHERE " : " AND ";
    q.sql += where[i];
  }
  if (options.hTaggedOnly) return q;
  // Rows get ever larger rowids as they are stored (no row is ever updated
  // in place), so the rowid orders by storage. Grouped and ordered by the
  // same terms, SQLite takes both from the tag index walked backwards.
  if (drivingTag) {
    q.sql += " GROUP BY t.created_at, t.event_rowid ORDER BY t.created_at DESC, t.event_rowid DESC";
  } else {
    q.sql += " ORDER BY created_at DESC";
    if (options.lastStoredFirst) q.sql += ", " + events + ".rowid DESC";
  }
  if (limit > 0) q.sql += " LIMIT " + std::to_string(limit);
  return q;
}

}  // namespace pylon

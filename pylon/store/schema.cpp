#include "pylon/store/schema.hpp"

namespace pylon {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string QuoteIdentifier(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Schema::Render(std::string_view text) const {
  std::string out(text);
  replaceAll(out, "{{.Name}}", Name);
  return out;
}

std::string Schema::Prefix(std::string_view name) const {
  std::string out = Render("{{.Name}}__");
  out += name;
  return out;
}

std::string Schema::Quoted(std::string_view name) const { return QuoteIdentifier(Prefix(name)); }

namespace {

struct Index {
  const char* name;
  bool onTags;  // on event_tags, else on events
  const char* columns;
  const char* where = nullptr;  // a partial index: only the rows that meet it
};
// Every index costs each stored event an entry in a random place, which
// is most of what the writer spends per event: one index per kind of read.
constexpr Index kIndexes[] = {
    {"idx_events_created_at", false, "created_at"},
    // An author's events, of one kind newest first, or all of them.
    {"idx_events_pubkey_kind_created_at", false, "pubkey, kind, created_at DESC"},
    // Newest-first reads of one kind (the common feed filter) walk this
    // index instead of sorting every event of the kind. The id makes it
    // answer the sets to reconcile alone, in their order, without reading
    // the events.
    {kKindTimeIDIndex, false, "kind, created_at, id"},
    // Tag conditions, newest first (and the last stored first) straight
    // from the index: a limit stops the walk early, nothing is sorted, and
    // each event is found by its rowid. Also the tag rows of one event when
    // it is deleted (the store deletes them itself).
    {"idx_event_tags_key_value_created_at_event_rowid", true,
     "key, value, created_at, event_rowid"},
    // The events with an "h" tag (a group's), whose group the read rule
    // needs: reconciliation reads the others from the index above alone.
    // The same test as the ids-only read (query.cpp); an event without
    // one costs the writer the test, no entry.
    {kHTaggedIndex, false, "created_at", kHTaggedCondition},
};
// The tag rows' copies of their event's created_at and rowid, which the
// tag index orders by and joins with. Tables of earlier versions get them
// added (TagRowStatements).
constexpr const char* kTagRowColumns[] = {"created_at INTEGER NOT NULL DEFAULT 0",
                                          "event_rowid INTEGER NOT NULL DEFAULT 0"};
// Indexes earlier versions made that others now serve. Dropped where they
// exist.
constexpr const char* kRetiredIndexes[] = {
    "idx_events_kind_created_at", "idx_events_kind",          "idx_events_kind_pubkey",
    "idx_event_tags_key",         "idx_events_pubkey",        "idx_events_kind_pubkey_created_at",
    "idx_event_tags_event_id",    "idx_event_tags_key_value", "idx_event_tags_key_value_event_id"};
constexpr const char* kFullTextObjects[] = {"events_fts", "events_ad", "events_au"};
// The insert trigger of earlier versions: each insert it ran opened a
// statement savepoint, which made the full-text table write its pending
// entries out once per event. The store now adds the entry itself.
constexpr const char* kRetiredFullTextObjects[] = {"events_ai"};

}  // namespace

std::string Schema::TableStatements() const {
  const std::string events = Quoted("events");
  const std::string tags = Quoted("event_tags");
  std::string sql;
  sql += "CREATE TABLE IF NOT EXISTS " + events +
         " (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, kind INTEGER NOT NULL, pubkey TEXT "
         "NOT NULL, "
         "content TEXT NOT NULL, tags TEXT NOT NULL, sig TEXT NOT NULL);\n";
  sql += "CREATE TABLE IF NOT EXISTS " + tags + " (event_id TEXT NOT NULL REFERENCES " + events +
         "(id) ON DELETE CASCADE, key TEXT NOT NULL, value TEXT NOT NULL";
  for (const char* column : kTagRowColumns) sql += std::string(", ") + column;
  sql += ");\n";
  for (const Index& ix : kIndexes) {
    sql += "CREATE INDEX IF NOT EXISTS " + Quoted(ix.name) + " ON " + (ix.onTags ? tags : events) +
           "(" + ix.columns + ")";
    if (ix.where != nullptr) sql += std::string(" WHERE ") + ix.where;
    sql += ";\n";
  }
  for (const char* name : kRetiredIndexes) sql += "DROP INDEX IF EXISTS " + Quoted(name) + ";\n";
  return sql;
}

std::string Schema::TagRowStatements() const {
  const std::string tags = Quoted("event_tags");
  std::string sql;
  for (const char* column : kTagRowColumns)
    sql += "ALTER TABLE " + tags + " ADD COLUMN " + column + ";\n";
  sql += "UPDATE " + tags + " SET created_at = e.created_at, event_rowid = e.rowid FROM " +
         Quoted("events") + " AS e WHERE e.id = " + tags + ".event_id;\n";
  return sql;
}

std::vector<std::string> Schema::RetiredObjectNames(bool fullText) const {
  std::vector<std::string> out;
  for (const char* name : kRetiredIndexes) out.push_back(Prefix(name));
  if (fullText)
    for (const char* name : kRetiredFullTextObjects) out.push_back(Prefix(name));
  return out;
}

std::vector<std::string> Schema::ObjectNames(bool fullText) const {
  std::vector<std::string> out = {Prefix("events"), Prefix("event_tags")};
  for (const Index& ix : kIndexes) out.push_back(Prefix(ix.name));
  if (fullText)
    for (const char* name : kFullTextObjects) out.push_back(Prefix(name));
  return out;
}

std::string Schema::FullTextStatements() const {
  const std::string events = Quoted("events");
  const std::string fts = Quoted("events_fts");
  // The content option names the table as a string literal; FTS5 quotes it
  // itself when it builds its own statements.
  std::string contentTable = "'";
  for (char c : Prefix("events")) {
    if (c == '\'') contentTable += '\'';
    contentTable += c;
  }
  contentTable += "'";

  std::string sql;
  sql += "CREATE VIRTUAL TABLE IF NOT EXISTS " + fts +
         " USING fts5(content, content=" + contentTable + ", content_rowid='rowid');\n";
  for (const char* name : kRetiredFullTextObjects)
    sql += "DROP TRIGGER IF EXISTS " + Quoted(name) + ";\n";
  sql += "CREATE TRIGGER IF NOT EXISTS " + Quoted("events_ad") + " AFTER DELETE ON " + events +
         " BEGIN INSERT INTO " + fts + "(" + fts +
         ", rowid, content) VALUES ('delete', old.rowid, old.content); END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS " + Quoted("events_au") + " AFTER UPDATE ON " + events +
         " BEGIN INSERT INTO " + fts + "(" + fts +
         ", rowid, content) VALUES ('delete', old.rowid, old.content); INSERT INTO " + fts +
         "(rowid, content) VALUES (new.rowid, new.content); END;\n";
  return sql;
}

}  // namespace pylon

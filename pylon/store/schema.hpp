#pragma once
// A tenant's table prefix and the statements that create its tables.
//
// Every table, index and trigger name of a tenant starts with its Name and
// two underscores (P__events, P__event_tags, ...). The names always appear
// in SQL as quoted identifiers, so any slug works, including ones with "-"
// or a leading digit.

#include <string>
#include <string_view>
#include <vector>

#include "pylon/store/slug.hpp"

namespace pylon {

struct Schema {
  std::string Name;

  // `text` with every "{{.Name}}" replaced by Name.
  std::string Render(std::string_view text) const;
  // Name + "__" + name: Prefix("events") is "P__events".
  std::string Prefix(std::string_view name) const;
  // Prefix(name) as a quoted SQL identifier: "P__events" with quotes, any
  // double quote inside doubled.
  std::string Quoted(std::string_view name) const;

  // The two tables and their indexes, as one batch of create-if-not-exists
  // statements, then the drops of the indexes earlier versions made and
  // this one does not.
  std::string TableStatements() const;
  // For a tag table of an earlier version, made without the created_at
  // and event_rowid columns: adds them and copies each row's event time
  // and rowid into them. Run before TableStatements, whose tag index needs
  // the columns.
  std::string TagRowStatements() const;
  // The full-text table over P__events, its delete and update triggers
  // (the store adds each inserted event's entry itself, EventStore), and
  // the drop of the insert trigger earlier versions made.
  std::string FullTextStatements() const;
  // The names of every table, index and trigger those create (the
  // full-text ones when asked), as they appear in sqlite_master.
  std::vector<std::string> ObjectNames(bool fullText) const;
  // The names of the retired objects the two drop (the full-text ones when
  // asked).
  std::vector<std::string> RetiredObjectNames(bool fullText) const;
};

// The events with an "h" tag that has a value: their stored tags are our
// own compact JSON, where `["h",` can only open such a tag. The condition
// of the partial index kHTaggedIndex, which SQLite uses for a read whose
// WHERE holds the same text.
inline constexpr const char* kHTaggedCondition = "instr(tags, '[\"h\",') > 0";
inline constexpr const char* kHTaggedIndex = "idx_events_h_tagged";
// The events by kind, created_at and id: what a set to reconcile needs of
// them, in one index.
inline constexpr const char* kKindTimeIDIndex = "idx_events_kind_created_at_id";

// `text` as a quoted SQL identifier.
std::string QuoteIdentifier(std::string_view text);

}  // namespace pylon

#pragma once
// Full-text search on PostgreSQL with the matches of the SQLite store: the
// words of an event's content and of a search are cut and folded by
// SQLite's own FTS5 tokenizer (unicode61, the SQLite store's), so both
// stores see the same tokens (case folded, Latin diacritics removed, the
// same separators). The store keeps an event's tokens, with positions, in
// a tsvector column under a GIN index; a search is a tsquery over them.
//
// A search matches an event holding every word of the search (split at
// white space) as a phrase of its tokens, as the SQLite store's search of
// quoted words does.
//
// Limits of tsvector the SQLite store does not have: a token longer than
// kMaxTokenBytes is not indexed, positions past 16383 count as 16383, a
// token keeps at most 256 positions, and tokens past kMaxVectorBytes of
// the vector are left out.
//
// Thread safety: both functions may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pylon::pg {

inline constexpr size_t kMaxTokenBytes = 2047;
// Below tsvector's own bound of 1 MiB, with room for its entries.
inline constexpr size_t kMaxVectorBytes = 512 * 1024;

// The tsvector, in its text form, of `content`'s tokens at their positions
// ("'caf':1 'au':2"), for `$n::tsvector`.
std::string SearchVector(std::string_view content);

// The tsquery, in its text form, of `search`: each word's tokens joined
// with <->, the words joined with &, for `$n::tsquery`. nullopt when the
// search can match nothing (a token too long to be indexed), "" when it
// has no tokens at all.
std::optional<std::string> SearchQuery(std::string_view search);

}  // namespace pylon::pg

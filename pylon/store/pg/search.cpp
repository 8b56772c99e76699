#include "pylon/store/pg/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pylon::pg {
namespace {

// SQLite's unicode61 tokenizer, found once through an in-memory database
// kept for the life of the process (the API belongs to a connection).
struct Tokenizer {
  fts5_tokenizer api{};
  void* userData = nullptr;
  bool ok = false;

  Tokenizer() {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return;
    fts5_api* fts = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(st, 1, &fts, "fts5_api_ptr", nullptr);
      sqlite3_step(st);
    }
    sqlite3_finalize(st);
    ok = fts != nullptr && fts->xFindTokenizer(fts, "unicode61", &userData, &api) == SQLITE_OK;
  }
};

const Tokenizer& tokenizer() {
  static const Tokenizer* t = new Tokenizer();
  return *t;
}

using TokenVisitor = std::function<void(std::string_view)>;

// Calls `visit` with each token of `text`, in order. A tokenizer instance
// keeps buffers of its own, so each call makes one.
void tokenize(std::string_view text, const TokenVisitor& visit) {
  const Tokenizer& t = tokenizer();
  if (!t.ok || text.empty()) return;
  Fts5Tokenizer* instance = nullptr;
  if (t.api.xCreate(t.userData, nullptr, 0, &instance) != SQLITE_OK) return;
  auto callback = [](void* ctx, int, const char* token, int n, int, int) {
    (*static_cast<const TokenVisitor*>(ctx))(std::string_view(token, static_cast<size_t>(n)));
    return SQLITE_OK;
  };
  t.api.xTokenize(instance, const_cast<TokenVisitor*>(&visit), FTS5_TOKENIZE_DOCUMENT, text.data(),
                  static_cast<int>(text.size()), callback);
  t.api.xDelete(instance);
}

// `token` as a quoted lexeme of tsvector's and tsquery's text forms.
void appendLexeme(std::string& out, std::string_view token) {
  out += '\'';
  for (char c : token) {
    if (c == '\'') out += '\'';
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string SearchVector(std::string_view content) {
  // Positions of each distinct token, in the order first seen.
  std::unordered_map<std::string, std::vector<size_t>> positions;
  std::vector<std::string_view> order;
  size_t position = 0, bytes = 0;
  tokenize(content, [&](std::string_view token) {
    ++position;
    if (token.size() > kMaxTokenBytes) return;
    auto [it, added] = positions.try_emplace(std::string(token));
    if (added) {
      // Each distinct lexeme costs its bytes and an entry of about 8.
      bytes += token.size() + 8;
      if (bytes > kMaxVectorBytes) {
        positions.erase(it);
        return;
      }
      order.push_back(it->first);
    }
    if (it->second.size() < 256) {
      it->second.push_back(position);
      bytes += 2;
    }
  });
  std::string out;
  for (std::string_view token : order) {
    if (!out.empty()) out += ' ';
    appendLexeme(out, token);
    out += ':';
    const auto& at = positions.find(std::string(token))->second;
    for (size_t i = 0; i < at.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(std::min<size_t>(at[i], 16383));
    }
  }
  return out;
}

std::optional<std::string> SearchQuery(std::string_view search) {
  std::string out;
  bool tooLong = false;
  size_t i = 0;
  while (i < search.size()) {
    while (i < search.size() && isSpace(search[i])) ++i;
    const size_t start = i;
    while (i < search.size() && !isSpace(search[i])) ++i;
    if (start == i) break;
    std::string phrase;
    tokenize(search.substr(start, i - start), [&](std::string_view token) {
      if (token.size() > kMaxTokenBytes) tooLong = true;
      if (!phrase.empty()) phrase += " <-> ";
      appendLexeme(phrase, token);
    });
    if (phrase.empty()) continue;
    if (!out.empty()) out += " & ";
    out += '(' + phrase + ')';
  }
  if (tooLong) return std::nullopt;
  return out;
}

}  // namespace pylon::pg

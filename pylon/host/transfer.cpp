#include "pylon/host/transfer.hpp"

#include <errno.h>
#include <string.h>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "nostr/event.hpp"
#include "nostr/json.hpp"
#include "nostr/kinds.hpp"

namespace pylon {
namespace {

base::Error systemError(std::string_view what) {
  return base::Error(std::string(what) + strerror(errno));
}

// Reads the next line of `in` into `line`, without its newline, keeping
// at most `max` bytes of it (`tooLong` then says so); false at the end of
// the stream.
bool readLine(std::FILE* in, size_t max, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    if (c == '\n') return true;
    if (line.size() < max)
      line.push_back(static_cast<char>(c));
    else
      tooLong = true;
  }
  return !line.empty() || tooLong;
}

// The saves still waiting for their commit, and what they came to.
struct Pending {
  base::Mutex mu;
  base::CondVar changed;
  size_t inflight GUARDED_BY(mu) = 0;
  ImportCounts counts GUARDED_BY(mu);
};

}  // namespace

base::Result<uint64_t> ExportTenant(const EventStore& store, std::string_view tenant,
                                    std::FILE* out) {
  std::string prefix = "{\"tenant\":";
  nostr::AppendPlainJSONString(prefix, tenant);
  prefix += ",\"event\":";
  std::string line;
  uint64_t written = 0;
  bool failed = false;
  store.QueryEvents(nostr::Filter{}, 0, [&](const nostr::Event& event) {
    line = prefix;
    nostr::AppendMarshalJSON(line, event);
    line += "}\n";
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
      failed = true;
      return false;
    }
    ++written;
    return true;
  });
  if (failed || std::fflush(out) != 0)
    return base::Fail(systemError("failed to write the export: "));
  return written;
}

base::Result<ImportCounts> ImportEvents(std::FILE* in, const StoreForTenant& storeFor,
                                        const ImportOptions& options) {
  Pending pending;
  uint64_t lineNo = 0;
  int logged = 0;
  auto refuse = [&](uint64_t at, std::string_view why) {
    base::MutexLock lock(pending.mu);
    ++pending.counts.refused;
    if (logged < options.loggedRefusals) {
      ++logged;
      LOG("Import line {} refused: {}", at, why);
    }
  };
  auto finished = [&](uint64_t at, const base::Status& st) {
    if (!st && !st.error().Is(ErrDupEvent())) return refuse(at, st.error().Text());
    base::MutexLock lock(pending.mu);
    ++(st ? pending.counts.stored : pending.counts.duplicates);
  };

  boost::json::parser parser;
  std::string buffer;
  bool tooLong = false;
  bool readFailed = false;
  for (;;) {
    if (!readLine(in, options.maxLineBytes, buffer, tooLong)) {
      readFailed = std::ferror(in) != 0;
      break;
    }
    ++lineNo;
    std::string_view text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
    {
      base::MutexLock lock(pending.mu);
      ++pending.counts.lines;
    }
    if (tooLong) {
      refuse(lineNo, fmt::format("a line holds at most {} bytes", options.maxLineBytes));
      continue;
    }

    boost::system::error_code ec;
    parser.reset();
    parser.write(text.data(), text.size(), ec);
    if (ec) {
      refuse(lineNo, "not JSON: " + ec.message());
      continue;
    }
    const boost::json::value line = parser.release();
    const boost::json::object* object = line.if_object();
    const boost::json::string* tenant = object != nullptr && object->contains("tenant")
                                            ? object->at("tenant").if_string()
                                            : nullptr;
    const boost::json::value* eventJSON =
        object != nullptr ? object->if_contains("event") : nullptr;
    if (tenant == nullptr || eventJSON == nullptr || !eventJSON->is_object()) {
      refuse(lineNo, "a line is an object with a \"tenant\" string and an \"event\" object");
      continue;
    }
    nostr::Event event;
    if (auto st = nostr::UnmarshalJSON(event, boost::json::serialize(*eventJSON)); !st) {
      refuse(lineNo, "invalid event: " + st.error().Text());
      continue;
    }
    if (!nostr::CheckID(event)) {
      refuse(lineNo, "the event's id does not match its content");
      continue;
    }
    if (!nostr::VerifySignature(event)) {
      refuse(lineNo, "the event's signature does not verify");
      continue;
    }
    const std::string target = options.into.empty() ? std::string(*tenant) : options.into;
    auto store = storeFor(target);
    if (!store) {
      refuse(lineNo, store.error().Text());
      continue;
    }
    if (nostr::IsReplaceable(event.kind) || nostr::IsAddressable(event.kind)) {
      // Versions are decided against what is stored: one at a time.
      finished(lineNo, (*store)->StoreEvent(event));
      continue;
    }
    {
      base::MutexLock lock(pending.mu);
      pending.changed.Wait(
          pending.mu, [&]() REQUIRES(pending.mu) { return pending.inflight < options.inflight; });
      ++pending.inflight;
    }
    (*store)->SaveEventAsync(event, [&pending, &finished, at = lineNo](base::Status st) {
      finished(at, st);
      base::MutexLock lock(pending.mu);
      --pending.inflight;
      pending.changed.NotifyAll();
    });
  }
  base::MutexLock lock(pending.mu);
  pending.changed.Wait(pending.mu, [&]() REQUIRES(pending.mu) { return pending.inflight == 0; });
  if (logged < static_cast<int>(pending.counts.refused))
    LOG("Import: {} more refused lines not logged", pending.counts.refused - logged);
  if (readFailed) return base::Fail(systemError("failed to read the import: "));
  return pending.counts;
}

}  // namespace pylon

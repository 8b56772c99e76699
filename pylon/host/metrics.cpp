#include "pylon/host/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <vector>

#include "hearth/relay.hpp"
#include "pylon/host/instance.hpp"
#include "pylon/host/registry.hpp"

namespace pylon {
namespace {

namespace fs = std::filesystem;

struct ProcessSample {
  std::optional<uint64_t> threads;
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> openFds;
};

// The number after a field's name in /proc/self/status ("Threads:\t12").
std::optional<uint64_t> statusNumber(std::string_view line, std::string_view field) {
  if (!line.starts_with(field)) return std::nullopt;
  std::string_view rest = line.substr(field.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return n;
}

// "Threads:" and "VmRSS:" (in kB) of /proc/self/status; the entries of
// /proc/self/fd.
ProcessSample sampleProcess() {
  ProcessSample p;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (auto n = statusNumber(line, "Threads:")) p.threads = n;
    if (auto n = statusNumber(line, "VmRSS:")) p.residentBytes = *n * 1024;
  }
  std::error_code ec;
  uint64_t fds = 0;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++fds;
  if (!ec) p.openFds = fds;
  return p;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

std::string seconds(double s) { return fmt::format("{}", s); }

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string RenderMetrics(const Registry& registry) {
  const auto tenants = registry.Loaded();
  std::vector<std::string> labels;
  labels.reserve(tenants.size());
  for (const auto& [name, inst] : tenants)
    labels.push_back(fmt::format("tenant=\"{}\",host=\"{}\"", EscapeLabelValue(name),
                                 EscapeLabelValue(inst->config().Host)));

  std::string out;
  auto put = std::back_inserter(out);

  header(out, "pylon_tenants", "gauge", "Tenants loaded.");
  fmt::format_to(put, "pylon_tenants {}\n", tenants.size());

  header(out, "pylon_connections", "gauge", "Open WebSocket connections per tenant.");
  for (size_t i = 0; i < tenants.size(); ++i)
    fmt::format_to(put, "pylon_connections{{{}}} {}\n", labels[i],
                   tenants[i].second->relay().Listeners().ClientCount());

  header(out, "pylon_subscriptions", "gauge", "Live subscriptions per tenant.");
  for (size_t i = 0; i < tenants.size(); ++i)
    fmt::format_to(put, "pylon_subscriptions{{{}}} {}\n", labels[i],
                   tenants[i].second->relay().Listeners().SubscriptionCount());

  header(out, "pylon_events_accepted_total", "counter", "Published events accepted per tenant.");
  for (size_t i = 0; i < tenants.size(); ++i)
    fmt::format_to(put, "pylon_events_accepted_total{{{}}} {}\n", labels[i],
                   tenants[i].second->relay().Stats().Accepted());

  // Reasons that never occurred are left out: a host of many tenants would
  // otherwise list a dozen zeros for each.
  header(out, "pylon_events_refused_total", "counter",
         "Published events refused per tenant, by the word the refusal starts with.");
  for (size_t i = 0; i < tenants.size(); ++i) {
    const hearth::RelayStats& stats = tenants[i].second->relay().Stats();
    for (size_t r = 0; r < hearth::kRefusalReasons.size(); ++r)
      if (uint64_t n = stats.Refused(r))
        fmt::format_to(put, "pylon_events_refused_total{{{},reason=\"{}\"}} {}\n", labels[i],
                       hearth::kRefusalReasons[r], n);
  }

  // Likewise tenants that have not answered a query yet.
  header(out, "pylon_query_duration_seconds", "histogram",
         "Time to answer one filter of a REQ from the store, per tenant.");
  for (size_t i = 0; i < tenants.size(); ++i) {
    const auto q = tenants[i].second->relay().Stats().QueryTimes();
    if (q.count == 0) continue;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < q.buckets.size(); ++b) {
      cumulative += q.buckets[b];
      const std::string le =
          b < hearth::kQueryBuckets.size() ? seconds(hearth::kQueryBuckets[b]) : "+Inf";
      fmt::format_to(put, "pylon_query_duration_seconds_bucket{{{},le=\"{}\"}} {}\n", labels[i], le,
                     cumulative);
    }
    fmt::format_to(put, "pylon_query_duration_seconds_sum{{{}}} {}\n", labels[i],
                   seconds(static_cast<double>(q.sumMicros) / 1e6));
    fmt::format_to(put, "pylon_query_duration_seconds_count{{{}}} {}\n", labels[i], q.count);
  }

  // Likewise tenants that have dropped no push notice.
  header(out, "pylon_push_dropped_total", "counter",
         "Push notices dropped per tenant because their callback's queue or the host's was full.");
  for (size_t i = 0; i < tenants.size(); ++i)
    if (uint64_t n = tenants[i].second->push().Dropped())
      fmt::format_to(put, "pylon_push_dropped_total{{{}}} {}\n", labels[i], n);

  // The database files of DATA: "db" and its shards "db.1", "db.2", ...,
  // each with its write-ahead log.
  header(out, "pylon_database_size_bytes", "gauge",
         "Size of each database file of DATA with its write-ahead log.");
  static const std::regex kDbFile(R"(db(\.[0-9]+)?)");
  std::vector<std::pair<std::string, uint64_t>> files;
  std::error_code ec;
  for (fs::directory_iterator it(registry.Options().dataDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!std::regex_match(name, kDbFile)) continue;
    std::error_code sizeEc;
    uint64_t size = fs::file_size(it->path(), sizeEc);
    if (sizeEc) continue;
    uint64_t wal = fs::file_size(it->path().string() + "-wal", sizeEc);
    if (!sizeEc) size += wal;
    files.emplace_back(name, size);
  }
  std::sort(files.begin(), files.end());
  for (const auto& [name, size] : files)
    fmt::format_to(put, "pylon_database_size_bytes{{file=\"{}\"}} {}\n", name, size);

  const ProcessSample p = sampleProcess();
  if (p.threads) {
    header(out, "process_threads", "gauge", "Threads of the process.");
    fmt::format_to(put, "process_threads {}\n", *p.threads);
  }
  if (p.openFds) {
    header(out, "process_open_fds", "gauge", "Open file descriptors of the process.");
    fmt::format_to(put, "process_open_fds {}\n", *p.openFds);
  }
  if (p.residentBytes) {
    header(out, "process_resident_memory_bytes", "gauge", "Resident memory of the process.");
    fmt::format_to(put, "process_resident_memory_bytes {}\n", *p.residentBytes);
  }
  return out;
}

}  // namespace pylon

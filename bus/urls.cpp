#include "bus/urls.hpp"

#include <fmt/core.h>
#include <boost/url/parse.hpp>

namespace bus {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool isServerURL(std::string_view entry) {
  auto url = boost::urls::parse_uri(entry);
  if (!url) return false;
  if (url->scheme() != "nats" || url->host().empty()) return false;
  if (url->has_port() && (url->port().empty() || url->port_number() == 0)) return false;
  if (!url->path().empty() && url->path() != "/") return false;
  return !url->has_query() && !url->has_fragment();
}

}  // namespace

base::Result<std::vector<std::string>> ParseURLs(std::string_view value) {
  std::vector<std::string> urls;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view entry = trim(value.substr(0, comma));
    if (!isServerURL(entry)) {
      // An entry with credentials is named by its place, not echoed.
      if (entry.find('@') != std::string_view::npos)
        return base::Fail(fmt::format("entry {} is not a nats://host:port URL", urls.size() + 1));
      return base::Fail(fmt::format("\"{}\" is not a nats://host:port URL", entry));
    }
    urls.emplace_back(entry);
    if (comma == std::string_view::npos) return urls;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace bus

namespace bus {

std::string Redacted(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "(a server)";
  std::string out = fmt::format("{}://{}", parsed->scheme(), parsed->encoded_host().substr());
  if (parsed->has_port()) out += fmt::format(":{}", parsed->port());
  return out;
}

}  // namespace bus

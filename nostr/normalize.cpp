#include "nostr/normalize.hpp"

#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.hpp"

namespace nostr {

namespace {

namespace urls = boost::urls;

// A scheme of more than this many characters in front of a colon, with no
// "//" after it, is really a host followed by a port ("localhost:3334").
constexpr size_t kMaxSchemeLength = 5;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Parses `text` as a reference whose first part is the authority.
std::optional<urls::url_view> parseAsAuthority(std::string_view text, std::string& buf) {
  buf.assign("//");
  buf.append(text);
  auto r = urls::parse_uri_reference(buf);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

std::string NormalizeURL(std::string_view text) {
  text = trim(text);
  if (text.empty()) return "";

  // The view may point into `buf`, which must outlive it.
  std::string buf;
  std::optional<urls::url_view> u;
  if (auto r = urls::parse_uri_reference(text)) {
    u = *r;
    if (!u->has_scheme() && !u->has_authority()) {
      // "relay.example.com/path": the parser saw a relative path.
      u = parseAsAuthority(text, buf);
    } else if (u->has_scheme() && !u->has_authority() && u->scheme().size() > kMaxSchemeLength) {
      // "example.com:8080": host and port, not scheme and path.
      u = parseAsAuthority(text, buf);
    }
  } else if (text.find("://") == std::string_view::npos) {
    // "127.0.0.1:8080" is no valid reference (a scheme starts with a letter
    // and a relative path cannot hold a colon in its first segment).
    u = parseAsAuthority(text, buf);
  }
  if (!u) return "";
  // The parser lets "host:port" with a non-numeric port through as an empty
  // port followed by a relative path; after an authority a path must start
  // with "/".
  if (u->has_authority() && !u->encoded_path().empty() && u->encoded_path().front() != '/')
    return "";

  std::string_view host = u->encoded_host();
  std::string out;
  out.reserve(text.size() + 8);
  if (u->has_scheme()) {
    std::string_view scheme = u->scheme();
    if (base::EqualFoldASCII(scheme, "https"))
      out.append("wss");
    else if (base::EqualFoldASCII(scheme, "http"))
      out.append("ws");
    else
      base::AppendLowerASCII(out, scheme);
  } else {
    out.append(host == "localhost" || host == "127.0.0.1" ? "ws" : "wss");
  }
  out.append("://");
  base::AppendLowerASCII(out, host);
  if (std::string_view port = u->port(); !port.empty()) {
    out.push_back(':');
    out.append(port);
  }
  std::string_view path = u->encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out.append(path);
  if (std::string_view query = u->encoded_query(); !query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

std::string NormalizeOKMessage(std::string_view reason, std::string_view prefix) {
  size_t colon = reason.find(": ");
  if (colon != std::string_view::npos &&
      reason.substr(0, colon).find(' ') == std::string_view::npos)
    return std::string(reason);
  std::string out;
  out.reserve(prefix.size() + 2 + reason.size());
  out.append(prefix).append(": ").append(reason);
  return out;
}

}  // namespace nostr

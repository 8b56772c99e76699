#include "fetch/hop.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/strings.hpp"

namespace fetch::detail {
namespace {

struct URLDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

base::Result<Target> parseTarget(const std::string& url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return base::Fail(base::Wrap("invalid URL " + url + ": ", ErrScheme()));
  std::string scheme = base::ToLowerASCII(urlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return base::Fail(base::Wrap("scheme of " + url + ": ", ErrScheme()));
  Target t;
  t.url = urlPart(u.get(), CURLUPART_URL);
  t.host = urlPart(u.get(), CURLUPART_HOST);
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']')
    t.host = t.host.substr(1, t.host.size() - 2);
  // A zone names an interface of this machine: never public.
  if (!urlPart(u.get(), CURLUPART_ZONEID).empty() || t.host.empty())
    return base::Fail(base::Wrap("host of " + url + ": ", ErrRefusedAddress()));
  t.port = static_cast<uint16_t>(
      std::atoi(urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str()));
  return t;
}

// `ref` (absolute or relative) resolved against `base`; "" when invalid.
std::string resolveReference(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK)
    return {};
  return urlPart(u.get(), CURLUPART_URL);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The state one hop's callbacks share with the code that runs it.
struct Transfer::State {
  const Options* options = nullptr;
  const Sink* sink = nullptr;
  std::vector<Address> allowed;  // the checked addresses of the host
  uint16_t port = 0;
  bool refusedConnect = false;  // the socket-open check refused an address
  bool discard = false;         // body not wanted: stop at its first byte
  bool stoppedEarly = false;    // stopped on purpose because of discard
  bool tooLarge = false;
  bool sinkStopped = false;
  bool bodyStarted = false;
  size_t bodyBytes = 0;
  std::vector<Header> headers;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

namespace {

using State = Transfer::State;

curl_socket_t openSocket(void* p, curlsocktype purpose, curl_sockaddr* sa) {
  State& hop = *static_cast<State*>(p);
  auto addr = purpose == CURLSOCKTYPE_IPCXN ? FromSockaddr(&sa->addr) : std::nullopt;
  // Only an address that passed the check, whatever curl resolved.
  if (!addr || std::find(hop.allowed.begin(), hop.allowed.end(), *addr) == hop.allowed.end() ||
      (!hop.options->allowPrivate && !IsPublic(*addr))) {
    hop.refusedConnect = true;
    return CURL_SOCKET_BAD;
  }
  if (hop.options->route) {
    // curl connects to the address this callback leaves in `sa`.
    auto to = hop.options->route(Endpoint{*addr, hop.port});
    if (!to) return CURL_SOCKET_BAD;
    sockaddr_storage out{};
    if (to->address.v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(to->port);
      std::memcpy(&s6->sin6_addr, to->address.bytes.data(), 16);
      sa->addrlen = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(to->port);
      std::memcpy(&s4->sin_addr, to->address.bytes.data(), 4);
      sa->addrlen = sizeof(sockaddr_in);
    }
    sa->family = out.ss_family;
    std::memcpy(&sa->addr, &out, sa->addrlen);
  }
  return ::socket(sa->family, sa->socktype | SOCK_CLOEXEC, sa->protocol);
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  State& hop = *static_cast<State*>(p);
  std::string_view line(data, size * n);
  // A status line starts a new response (an interim 100 included).
  if (line.starts_with("HTTP/")) {
    hop.headers.clear();
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
      s.remove_suffix(1);
    return s;
  };
  hop.headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  State& hop = *static_cast<State*>(p);
  size_t len = size * n;
  if (!hop.bodyStarted) {
    hop.bodyStarted = true;
    long status = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    bool located = std::any_of(hop.headers.begin(), hop.headers.end(), [](const Header& h) {
      return base::EqualFoldASCII(h.name, "location");
    });
    if (!hop.sink || (isRedirect(status) && located)) hop.discard = true;
  }
  if (hop.discard) {
    hop.stoppedEarly = true;
    return 0;
  }
  hop.bodyBytes += len;
  if (hop.bodyBytes > hop.options->maxBodyBytes) {
    hop.tooLarge = true;
    return 0;
  }
  if (!(*hop.sink)(std::string_view(data, len))) {
    hop.sinkStopped = true;
    return 0;
  }
  return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const State& hop = *static_cast<State*>(p);
  return hop.options->cancel && hop.options->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLiteral(const Target& t) { return ParseAddress(t.host).has_value(); }

base::Result<std::vector<Address>> CheckedAddresses(const Target& t, const Options& options) {
  std::vector<Address> addrs;
  if (auto literal = ParseAddress(t.host)) {
    addrs.push_back(*literal);
  } else {
    auto resolved = options.resolve ? options.resolve(t.host) : SystemResolve(t.host);
    if (!resolved) return base::Fail(resolved.error());
    addrs = std::move(*resolved);
    if (addrs.empty()) return base::Fail("cannot resolve " + t.host + ": no addresses");
  }
  if (!options.allowPrivate) {
    for (const Address& a : addrs)
      if (!IsPublic(a))
        return base::Fail(base::Wrap("refused address " + ToString(a) + " of " + t.host + ": ",
                                     ErrRefusedAddress()));
  }
  return addrs;
}

Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (share_) curl_share_cleanup(share_);
  curl_slist_free_all(resolve_);
  curl_slist_free_all(headers_);
}

base::Result<std::unique_ptr<Transfer>> Transfer::Make(const Target& t,
                                                       std::vector<Address> allowed, bool post,
                                                       std::string_view body, const Sink* sink,
                                                       const Options& options,
                                                       Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return base::Fail("request to " + t.url + " timed out");

  InitCurl();
  std::unique_ptr<Transfer> tr(new Transfer());
  tr->target_ = t;
  tr->easy_ = curl_easy_init();
  tr->share_ = curl_share_init();
  if (!tr->easy_ || !tr->share_) return base::Fail("cannot start a request");
  CURL* h = tr->easy_;
  tr->state_ = std::make_unique<State>();
  State& hop = *tr->state_;
  hop.options = &options;
  hop.sink = sink;
  hop.allowed = std::move(allowed);
  hop.port = t.port;
  hop.easy = h;

  // The pinned name below goes into this handle's cache alone: handles that
  // share a cache (one multi handle) would see each other's pins.
  curl_share_setopt(tr->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_easy_setopt(h, CURLOPT_SHARE, tr->share_);
  // Pin the name to the checked addresses so curl resolves nothing itself.
  if (!ParseAddress(t.host)) {
    std::string entry = t.host + ":" + std::to_string(t.port) + ":";
    for (size_t i = 0; i < hop.allowed.size(); ++i) {
      if (i) entry += ',';
      const Address& a = hop.allowed[i];
      entry += a.v6 ? "[" + ToString(a) + "]" : ToString(a);
    }
    tr->resolve_ = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, tr->resolve_);
  }
  if (post) {
    tr->headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    // No 100-continue round trip for large bodies.
    tr->headers_ = curl_slist_append(tr->headers_, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, tr->headers_);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(h, CURLOPT_URL, tr->target_.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, hop.errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every hop opens its own connection (through openSocket) and closes it,
  // so none is kept for a later request to pick up unchecked.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "pylon");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  return tr;
}

base::Result<HopResult> Transfer::Conclude(CURLcode rc) {
  const State& hop = *state_;
  const Target& t = target_;
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return base::Fail(base::Wrap("request to " + t.url + ": ", ErrCancelled()));
  if (hop.refusedConnect && rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.stoppedEarly))
    return base::Fail(base::Wrap("connection to " + t.host + " refused: ", ErrRefusedAddress()));
  if (hop.tooLarge) return base::Fail(base::Wrap("response of " + t.url + ": ", ErrTooLarge()));
  if (hop.sinkStopped) return base::Fail("response of " + t.url + " stopped by its receiver");
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.stoppedEarly))
    return base::Fail("request to " + t.url + " failed: " +
                      (hop.errbuf[0] ? std::string(hop.errbuf) : curl_easy_strerror(rc)));
  HopResult r;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
  r.headers = std::move(state_->headers);
  if (isRedirect(r.status)) {
    for (const Header& hd : r.headers) {
      if (!base::EqualFoldASCII(hd.name, "location")) continue;
      r.location = resolveReference(t.url, hd.value);
      if (r.location.empty())
        return base::Fail(
            base::Wrap("redirect of " + t.url + " to " + hd.value + ": ", ErrScheme()));
      break;
    }
  }
  return r;
}

Walk::Walk(std::string url, bool post, std::string_view body, const Options& options)
    : current_(std::move(url)),
      post_(post),
      body_(body),
      maxRedirects_(options.maxRedirects),
      deadline_(Clock::now() + options.timeout) {}

base::Result<Target> Walk::Next() const {
  InitCurl();
  return parseTarget(current_);
}

base::Result<std::optional<Response>> Walk::After(HopResult hop, const Target& t) {
  if (hop.location.empty())
    return Response{.status = hop.status, .headers = std::move(hop.headers), .url = t.url};
  if (redirects_ >= maxRedirects_)
    return base::Fail(base::Wrap("stopped after " + std::to_string(maxRedirects_) + " redirects: ",
                                 ErrTooManyRedirects()));
  ++redirects_;
  if (post_ && hop.status != 307 && hop.status != 308) {
    post_ = false;
    body_ = {};
  }
  current_ = std::move(hop.location);
  return std::nullopt;
}

}  // namespace fetch::detail

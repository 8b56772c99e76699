#include "hearth/relay.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"
#include "hearth/expiration.hpp"
#include "hearth/handlers.hpp"
#include "httpd/cors.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

constexpr const char* kSoftware = "https://github.com/pylon-relay/hearth";

// Removes one slash at most: "/" becomes "" and "/a//" becomes "/a/". The result points into the
// argument, which must outlive it.
std::string_view trimOneSlash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool isNumberWithDots(std::string_view host) {
  bool digit = false;
  for (char c : host) {
    if (c == '.') continue;
    // The cast matters: isdigit is undefined for the negative values a plain char can hold.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    digit = true;
  }
  return digit;
}

// Joins with exactly one slash when each side has at most one: a base ending in "/x/" and the path
// "/i.png" give "/x/i.png". An empty path stays empty, so an unset icon does not turn into the
// base URL.
std::string absolutize(const std::string& base, const std::string& path) {
  if (path.empty() || path.starts_with("http://") || path.starts_with("https://")) return path;
  std::string_view b = trimOneSlash(base);
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string out(b);
  out.push_back('/');
  out.append(p);
  return out;
}

}  // namespace

Relay::Relay()
    : router_(std::make_shared<httpd::Router>()),
      lane_(base::FairPool::Messages().NewLane(base::FairPool::Messages().Size() / 2)),
      httpLane_(base::FairPool::Requests().NewLane(base::FairPool::Requests().Size() / 2)) {
  Info.Software = kSoftware;
  Info.Version = "n/a";
  // Only the NIPs listed in every case. HandleNIP11 adds 9, 45 and 77 to its copy by hooks and
  // options; StartExpirationManager adds 40 here.
  Info.SupportedNIPs = {"1", "11", "42", "70", "86"};
}

void Relay::PostMessageJob(std::function<void()> job) {
  base::FairPool::Messages().Post(lane_, std::move(job));
}

std::shared_ptr<Sweep> Relay::PingSweep(const std::function<std::shared_ptr<Sweep>()>& make) {
  base::MutexLock lock(sweepMu_);
  auto s = sweep_.lock();
  if (!s) {
    s = make();
    sweep_ = s;
  }
  return s;
}

Relay::~Relay() {
  // expirationManager() hands out shared copies, so dropping the member alone might not end the
  // manager.
  if (auto m = expirationManager()) m->Stop();
}

std::shared_ptr<Relay> Relay::NewRelay() {
  auto r = std::make_shared<Relay>();
  // self_ is weak; a strong pointer to itself would keep the relay from ever being destroyed.
  r->self_ = r;
  return r;
}

bool Relay::onRelayPath(const httpd::Request& req) const {
  if (Options.ServiceURL.empty()) return true;
  auto u = boost::urls::parse_uri_reference(Options.ServiceURL);
  // A ServiceURL that does not parse counts like an unset one: every path is the relay's.
  if (!u) return true;
  // A ServiceURL without a path matches "/", as both trim to "". path() returns a temporary string
  // that lives until this comparison ends; a trimmed view stored in a variable would dangle.
  return trimOneSlash(req.path) == trimOneSlash(u->path());
}

void Relay::ServeHTTP(httpd::Request& req, httpd::Response& res) {
  bool relayPath = onRelayPath(req);
  // The protocol token is case-insensitive: "WebSocket" asks for the same.
  if (relayPath && base::EqualFoldASCII(req.headers.Get("Upgrade"), "websocket")) {
    HandleWebsocket(req, res);
    return;
  }
  if (httpd::ApplyCors(req, res)) return;  // a preflight, answered
  if (relayPath) {
    if (req.headers.Get("Accept") == "application/nostr+json") {
      HandleNIP11(req, res);
      return;
    }
    if (req.headers.Get("Content-Type") == "application/nostr+json+rpc") {
      HandleNIP86(req, res);
      return;
    }
  }
  // The local copy keeps this router alive until the call returns, even if a handler replaces it
  // with SetRouter.
  auto router = router_;
  router->ServeHTTP(req, res);
}

size_t Relay::BodyLimit(const httpd::Request& req) const {
  // The same test as the RPC branch of ServeHTTP; the two must change together, or RPC bodies
  // would be held to the router's limit.
  if (onRelayPath(req) && req.headers.Get("Content-Type") == "application/nostr+json+rpc")
    return httpd::kDefaultBodyLimit;
  return router_->BodyLimit(req);
}

std::string_view SchemeForHost(std::string_view host) {
  if (host == "localhost" || host.find(':') != std::string_view::npos || isNumberWithDots(host))
    return "http";
  return "https";
}

std::string Relay::getBaseURL(const httpd::Request& req) const {
  if (!Options.ServiceURL.empty()) return Options.ServiceURL;
  std::string host(req.headers.Get("X-Forwarded-Host"));
  if (!req.headers.Has("X-Forwarded-Host")) host = req.host;
  std::string scheme(req.headers.Has("X-Forwarded-Proto") ? req.headers.Get("X-Forwarded-Proto")
                                                          : SchemeForHost(host));
  return scheme + "://" + host + req.path;
}

nostr::RelayInformationDocument Relay::InfoSnapshot() const {
  base::MutexLock lock(infoMu_);
  return Info;
}

void Relay::HandleNIP11(httpd::Request& req, httpd::Response& res) {
  res.headers.Set("Content-Type", "application/nostr+json");
  nostr::RelayInformationDocument info = InfoSnapshot();
  if (Hooks.DeleteEvent) info.AddSupportedNIP("9");
  if (Hooks.Count) info.AddSupportedNIP("45");
  if (Options.Negentropy) {
    info.AddSupportedNIP("77");
    info.Negentropy = 1;
  }
  if (Options.Search) info.AddSupportedNIP("50");

  // The engine's own bounds, unless the owner has set them otherwise.
  auto& limits = info.Limitation ? *info.Limitation : info.Limitation.emplace();
  if (limits.MaxMessageLength == 0) limits.MaxMessageLength = Options.MaxMessageSize;
  if (limits.MaxSubscriptions == 0)
    limits.MaxSubscriptions = static_cast<int64_t>(Options.MaxSubscriptionsPerConnection);
  if (limits.MaxFilters == 0)
    limits.MaxFilters = static_cast<int64_t>(Options.MaxFiltersPerRequest);
  // The document always carries both time limits; the upper one names the
  // latest created_at the event reader takes, so that no client reads 0 as
  // "nothing accepted".
  if (limits.CreatedAtUpperLimit == 0) limits.CreatedAtUpperLimit = nostr::kMaxTimestamp;

  std::string base = getBaseURL(req);
  info.Icon = absolutize(base, info.Icon);
  info.Banner = absolutize(base, info.Banner);

  if (Hooks.OverwriteRelayInformation) {
    Context ctx = Context::Background();
    info = Hooks.OverwriteRelayInformation(ctx, req, std::move(info));
  }
  res.status = 200;
  res.body = nostr::MarshalJSON(info);
  res.body.push_back('\n');
}

void Relay::HandleWebsocket(httpd::Request& req, httpd::Response& res) {
  if (Hooks.RejectConnection && Hooks.RejectConnection(req)) {
    res.status = 429;
    res.body.clear();
    return;
  }
  // Empty when neither NewRelay nor SetSelf was called, or when the owner is already gone.
  // Otherwise the strong pointer passes to the connection.
  auto self = self_.lock();
  if (!self) {
    res.Text(503, "Service Unavailable\n");
    return;
  }
  StartConnection(std::move(self), req, res);
}

void Relay::StartExpirationManager() {
  auto m = std::make_shared<ExpirationManager>(Hooks.QueryStored, Hooks.DeleteEvent,
                                               Options.ExpirationInterval, nullptr,
                                               Options.ExpirationScanGate);
  m->Start();
  {
    base::MutexLock lock(expirationMu_);
    expirationManager_ = m;
  }
  expirationEnabled_.store(true, std::memory_order_release);
  base::MutexLock lock(infoMu_);
  Info.AddSupportedNIP("40");
}

std::vector<nostr::ID> Relay::ExpiredIDs() const {
  if (!ExpirationEnabled()) return {};
  auto m = expirationManager();
  // The flag and the pointer are read separately; DisableExpirationManager may run in between and
  // leave m null.
  return m ? m->ExpiredIDs(nostr::Now()) : std::vector<nostr::ID>{};
}

void Relay::DisableExpirationManager() {
  std::shared_ptr<ExpirationManager> m;
  {
    base::MutexLock lock(expirationMu_);
    m = std::move(expirationManager_);
  }
  expirationEnabled_.store(false, std::memory_order_release);
  if (m) m->Stop();
  base::MutexLock lock(infoMu_);
  auto& nips = Info.SupportedNIPs;
  auto it = std::find(nips.begin(), nips.end(), "40");
  if (it != nips.end()) {
    *it = nips.back();
    nips.pop_back();
  }
}

}  // namespace hearth

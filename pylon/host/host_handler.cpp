#include "pylon/host/host_handler.hpp"

#include <string>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "pylon/host/api.hpp"
#include "pylon/host/metrics.hpp"

namespace pylon {
namespace {

constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kMetricsPath = "/metrics";

class HostHandler final : public httpd::Handler {
 public:
  HostHandler(Registry& registry, AdminOptions admin)
      : registry_(registry), admin_(std::move(admin)) {
    if (!admin_.host.empty() && !admin_.whitelist.empty())
      api_ = std::make_shared<APIHandler>(admin_.whitelist, registry_.Options().configDir,
                                          registry_.Options().catalog);
  }

  void ServeHTTP(httpd::Request& req, httpd::Response& res) override {
    // On every host, so that a load balancer's check needs no tenant's
    // name; ahead of the tenants, whose routes never use this path.
    if (req.path == kHealthPath) {
      serveHealth(req, res);
      return;
    }
    // Only where the operators' API is: the figures name every tenant.
    if (api_ && req.host == admin_.host && req.path == kMetricsPath) {
      serveMetrics(req, res);
      return;
    }
    if (auto h = route(req)) {
      h->ServeHTTP(req, res);
      return;
    }
    res.Text(404, "Not Found\n");
  }

  size_t BodyLimit(const httpd::Request& req) const override {
    if (auto h = route(req)) return h->BodyLimit(req);
    return httpd::kDefaultBodyLimit;
  }

  std::shared_ptr<base::FairPool::Lane> Lane(const httpd::Request& req) const override {
    if (auto h = route(req)) return h->Lane(req);
    return nullptr;
  }

 private:
  // Both pages are read-only: anything but GET and HEAD is refused.
  static bool readOnly(const httpd::Request& req, httpd::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") return true;
    res.headers.Set("Allow", "GET, HEAD");
    res.Text(405, "Method Not Allowed\n");
    return false;
  }

  void serveMetrics(const httpd::Request& req, httpd::Response& res) {
    if (!readOnly(req, res)) return;
    res.headers.Set("Cache-Control", "no-store");
    res.status = 200;
    res.headers.Set("Content-Type", kMetricsContentType);
    res.body = RenderMetrics(registry_);
  }

  void serveHealth(const httpd::Request& req, httpd::Response& res) {
    if (!readOnly(req, res)) return;
    res.headers.Set("Cache-Control", "no-store");
    // The cause goes to the log, not to whoever asks: it may name files.
    auto st = registry_.Health();
    noteHealth(st ? std::string() : st.error().Text());
    if (!st) return res.Text(503, "unavailable\n");
    res.Text(200, "ok\n");
  }

  // Logs a change of the health state, not every probe: a load balancer
  // asks every few seconds, the whole time the tenants load. `failure` is
  // empty when healthy.
  void noteHealth(const std::string& failure) {
    base::MutexLock lock(healthMu_);
    if (failure == lastFailure_) return;
    if (failure.empty()) {
      LOG("Health check passes again");
    } else {
      LOG("Health check failed: {}", failure);
    }
    lastFailure_ = failure;
  }

  // The caller holds the tenant for the whole request, so a reload while it
  // is being served does not pull it away.
  std::shared_ptr<httpd::Handler> route(const httpd::Request& req) const {
    if (api_ && req.host == admin_.host) return api_;
    return registry_.Dispatch(req.host);
  }

  Registry& registry_;
  // The administrative API, when both of admin_'s values are set; without
  // it the API host is routed like any other.
  const AdminOptions admin_;
  std::shared_ptr<httpd::Handler> api_;
  base::Mutex healthMu_;
  std::string lastFailure_ GUARDED_BY(healthMu_);  // the cause last logged; empty while healthy
};

}  // namespace

std::shared_ptr<httpd::Handler> MakeHostHandler(Registry& registry, AdminOptions admin) {
  return std::make_shared<HostHandler>(registry, std::move(admin));
}

}  // namespace pylon

#include "pylon/host_handler.hpp"

#include "pylon/registry.hpp"

namespace pylon {
namespace {

class HostHandler final : public httpd::Handler {
 public:
  HostHandler(std::shared_ptr<httpd::Handler> api, std::string apiHost)
      : api_(std::move(api)), apiHost_(std::move(apiHost)) {}

  void ServeHTTP(httpd::Request& req, httpd::Response& res) override {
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
  // The caller holds the tenant for the whole request, so a reload while it
  // is being served does not pull it away.
  std::shared_ptr<httpd::Handler> route(const httpd::Request& req) const {
    if (api_ && req.host == apiHost_) return api_;
    return Dispatch(req.host);
  }

  std::shared_ptr<httpd::Handler> api_;
  std::string apiHost_;
};

}  // namespace

std::shared_ptr<httpd::Handler> MakeHostHandler(const std::string& apiHost,
                                                const std::string& apiWhitelist,
                                                const std::string& configDir) {
  std::shared_ptr<httpd::Handler> api;  // the administrative API comes later
  (void)apiWhitelist;
  (void)configDir;
  return std::make_shared<HostHandler>(std::move(api), apiHost);
}

}  // namespace pylon

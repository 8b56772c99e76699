#include "pylon/host/admin_page.hpp"

#include <fmt/format.h>

#include <memory>

#include "pylon/host/assets.hpp"

namespace pylon {
namespace {

constexpr std::string_view kAdminPageFile = "templates/admin.html";

class AdminPageHandler final : public httpd::Handler {
 public:
  explicit AdminPageHandler(std::string_view host)
      : policy_(AdminPagePolicy(host)), page_(AssetHandler(std::string(kAdminPageFile))) {}

  void ServeHTTP(httpd::Request& req, httpd::Response& res) override {
    res.headers.Set("Content-Security-Policy", policy_);
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Referrer-Policy", "no-referrer");
    // Asked again on every visit (the entity tag keeps that cheap), so a
    // new build's page is never mixed with an old one's modules.
    res.headers.Set("Cache-Control", "no-cache");
    page_->ServeHTTP(req, res);
  }

 private:
  const std::string policy_;
  const std::shared_ptr<httpd::Handler> page_;
};

}  // namespace

std::string AdminPagePolicy(std::string_view host) {
  // 'self' alone does not reach the WebSocket forms in every browser.
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; "
      "connect-src 'self' ws://{0} wss://{0}; object-src 'none'; frame-ancestors 'none'; "
      "base-uri 'none'; form-action 'none'",
      host);
}

void AddAdminPage(httpd::Router& router, std::string_view host) {
  router.Handle(kAdminPagePath, std::make_shared<AdminPageHandler>(host));
}

}  // namespace pylon

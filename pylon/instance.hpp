#pragma once
// One tenant: its configuration and everything built from it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpd/http.hpp"
#include "pylon/config.hpp"

namespace pylon {

class Instance : public httpd::Handler {
 public:
  explicit Instance(Config config);

  const Config& config() const { return config_; }

  // The tenant's HTTP entry (WebSocket, information document, pages).
  void ServeHTTP(httpd::Request& req, httpd::Response& res) override;
  size_t BodyLimit(const httpd::Request& req) const override;

  // Stops the tenant's background work when it is unloaded. Connections it
  // already serves keep being served.
  void Cleanup();

 private:
  Config config_;
};

// Builds the tenant of one configuration file (a name inside CONFIG).
base::Result<std::shared_ptr<Instance>> MakeInstance(
    std::string_view filename, const std::function<base::Status(const Config&)>& admit = {});

}  // namespace pylon

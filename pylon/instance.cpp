#include "pylon/instance.hpp"

namespace pylon {

Instance::Instance(Config config) : config_(std::move(config)) {}

void Instance::ServeHTTP(httpd::Request& req, httpd::Response& res) {
  res.Text(200, "pylon tenant " + config_.Host + "\n");
}

size_t Instance::BodyLimit(const httpd::Request& req) const { return httpd::kDefaultBodyLimit; }

void Instance::Cleanup() {}

base::Result<std::shared_ptr<Instance>> MakeInstance(
    std::string_view filename, const std::function<base::Status(const Config&)>& admit) {
  auto config = LoadConfig(filename);
  if (!config) return base::Fail(config.error());
  if (admit) {
    if (auto st = admit(*config); !st) return base::Fail(st.error());
  }
  return std::make_shared<Instance>(std::move(*config));
}

}  // namespace pylon

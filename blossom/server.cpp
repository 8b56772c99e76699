#include "blossom/server.hpp"

#include <array>
#include <functional>

#include "blossom/blob_path.hpp"
#include "blossom/internal.hpp"
#include "httpd/router.hpp"
#include "nostr/blossom/authorization.hpp"
#include "nostr/hex.hpp"
#include "nostr/timestamp.hpp"

namespace blossom {
namespace {

constexpr size_t kLockStripes = 256;

// The blob routes in front of the previous router.
class BlobRoutes final : public httpd::Handler {
 public:
  BlobRoutes(std::shared_ptr<BlossomServer> server, std::shared_ptr<httpd::Router> previous)
      : server_(std::move(server)), previous_(std::move(previous)) {}

  void ServeHTTP(httpd::Request& req, httpd::Response& res) override {
    if (!server_->Serve(req, res)) previous_->ServeHTTP(req, res);
  }
  size_t BodyLimit(const httpd::Request& req) const override {
    if (auto limit = server_->BodyLimit(req)) return *limit;
    return previous_->BodyLimit(req);
  }

 private:
  std::shared_ptr<BlossomServer> server_;
  std::shared_ptr<httpd::Router> previous_;
};

enum class Route { None, Upload, UploadCheck, Media, Mirror, List, Has, Get, Delete, Report };

Route routeOf(const httpd::Request& req) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (p == "/upload" && m == "PUT") return Route::Upload;
  if (p == "/upload" && m == "HEAD") return Route::UploadCheck;
  if (p == "/media") return Route::Media;
  if (p == "/mirror" && m == "PUT") return Route::Mirror;
  if (m == "GET" && p.starts_with("/list/")) return Route::List;
  if (IsBlobPath(p)) {
    if (m == "HEAD") return Route::Has;
    if (m == "GET") return Route::Get;
    if (m == "DELETE") return Route::Delete;
  }
  if (p == "/report" && m == "PUT") return Route::Report;
  return Route::None;
}

}  // namespace

std::mutex& BlobLock(std::string_view sha256) {
  static std::array<std::mutex, kLockStripes> stripes;
  return stripes[std::hash<std::string_view>{}(sha256) % kLockStripes];
}

StreamHash::StreamHash() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}
StreamHash::~StreamHash() { EVP_MD_CTX_free(ctx_); }
void StreamHash::Update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}
std::string StreamHash::HexDigest() {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return nostr::HexEncodeToString(out);
}

void blossomError(httpd::Response& res, std::string_view message, int status) {
  res.status = status;
  res.headers.Set("X-Reason", message);
  res.body.clear();
  res.stream = nullptr;
}

base::Result<Auth> readAuthorization(const httpd::Request& req) {
  return nostr::blossom::ReadAuthorization(req.headers.Get("Authorization"), nostr::Now());
}

bool BlossomServer::Serve(httpd::Request& req, httpd::Response& res) {
  const Route route = routeOf(req);
  if (route == Route::None) return false;
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Content-Security-Policy", "sandbox");
  switch (route) {
    case Route::Upload:
      handleUpload(req, res);
      break;
    case Route::UploadCheck:
      handleUploadCheck(req, res);
      break;
    case Route::Media:
      handleMedia(req, res);
      break;
    case Route::Mirror:
      handleMirror(req, res);
      break;
    case Route::List:
      handleList(req, res);
      break;
    case Route::Has:
      handleHasBlob(req, res);
      break;
    case Route::Get:
      handleGetBlob(req, res);
      break;
    case Route::Delete:
      handleDelete(req, res);
      break;
    case Route::Report:
      handleReport(req, res);
      break;
    case Route::None:
      break;
  }
  return true;
}

std::optional<size_t> BlossomServer::BodyLimit(const httpd::Request& req) const {
  switch (routeOf(req)) {
    case Route::None:
      return std::nullopt;
    case Route::Upload:
    case Route::Media:
      return httpd::kStreamBody;
    default:
      return httpd::kDefaultBodyLimit;
  }
}

std::shared_ptr<BlossomServer> New(std::string serviceURL) {
  auto server = std::make_shared<BlossomServer>();
  server->ServiceURL = std::move(serviceURL);
  return server;
}

std::shared_ptr<httpd::Router> InFront(std::shared_ptr<BlossomServer> server,
                                       httpd::Router previous) {
  auto router = std::make_shared<httpd::Router>();
  router->Handle("/", std::make_shared<BlobRoutes>(
                          std::move(server), std::make_shared<httpd::Router>(std::move(previous))));
  return router;
}

}  // namespace blossom

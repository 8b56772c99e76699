// Download, existence probe, listing, deletion and reports.
#include "blossom/blob_path.hpp"
#include "blossom/extension.hpp"
#include "blossom/internal.hpp"
#include "blossom/server.hpp"
#include "httpd/files.hpp"
#include "nostr/blossom/authorization.hpp"
#include "nostr/keys.hpp"
#include "nostr/kinds.hpp"

namespace blossom {
namespace {

using nostr::blossom::HasTag;

bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The hash stands in the URL as a word of its own.
bool namesHash(std::string_view url, std::string_view sha256) {
  for (size_t at = url.find(sha256); at != std::string_view::npos; at = url.find(sha256, at + 1)) {
    bool before = at == 0 || !isWordChar(url[at - 1]);
    size_t end = at + sha256.size();
    bool after = end == url.size() || !isWordChar(url[end]);
    if (before && after) return true;
  }
  return false;
}

void setCaching(httpd::Response& res, const std::string& sha256) {
  res.headers.Set("ETag", sha256);
  res.headers.Set("Cache-Control", kCacheControl);
}

}  // namespace

std::string BlossomServer::extensionOf(const std::string& sha256, const std::string& pathExt) {
  if (!Store) return "";
  auto found = Store->Get(sha256);
  if (!found) return pathExt.empty() ? "" : "." + pathExt;
  if (*found) return GetExtension((*found)->Type);
  return "";
}

std::optional<std::string> BlossomServer::admitGet(const httpd::Request& req, httpd::Response& res,
                                                   const BlobPath& path) {
  const std::string& sha256 = path.sha256;
  auto auth = readAuthorization(req);
  if (!auth) {
    blossomError(res, auth.error().Text(), 400);
    return std::nullopt;
  }
  if (*auth) {
    if (!HasTag(**auth, "t", "get")) {
      blossomError(res, kBadTTag, 403);
      return std::nullopt;
    }
    if (!HasTag(**auth, "x", sha256) && !HasTag(**auth, "server", ServiceURL)) {
      blossomError(res, kBadXTag, 403);
      return std::nullopt;
    }
  }
  std::string ext = extensionOf(sha256, path.ext);
  if (RejectGet) {
    Rejection r = RejectGet(*auth, sha256, ext);
    if (r.reject) {
      blossomError(res, r.reason, r.status);
      return std::nullopt;
    }
  }
  return ext;
}

void BlossomServer::handleGetBlob(httpd::Request& req, httpd::Response& res) {
  auto path = ParseBlobPath(req.path);
  if (!path) return blossomError(res, kBadPath, 400);
  const std::string& sha256 = path->sha256;
  const auto admitted = admitGet(req, res, *path);
  if (!admitted) return;
  const std::string& ext = *admitted;
  if (LoadBlob) {
    auto loaded = LoadBlob(sha256, ext);
    if (loaded && !loaded->redirectURL.empty()) {
      if (!namesHash(loaded->redirectURL, sha256))
        return blossomError(res, "redirect url doesn't contain the file hash", 500);
      setCaching(res, sha256);
      res.status = 307;
      res.headers.Set("Location", loaded->redirectURL);
      return;
    }
    if (loaded && loaded->reader) {
      httpd::Clock::time_point modTime{};
      if (Store) {
        if (auto d = Store->Get(sha256); d && *d)
          modTime = httpd::Clock::time_point(std::chrono::seconds((*d)->Uploaded));
      }
      setCaching(res, sha256);
      httpd::ServeContent(req, res, sha256 + ext, modTime, loaded->reader);
      return;
    }
  }
  blossomError(res, kNotFound, 404);
}

void BlossomServer::handleHasBlob(httpd::Request& req, httpd::Response& res) {
  auto path = ParseBlobPath(req.path);
  if (!path) return blossomError(res, kBadPath, 400);
  if (!admitGet(req, res, *path)) return;
  if (!Store) return blossomError(res, kNotFound, 404);
  auto found = Store->Get(path->sha256);
  if (!found) return blossomError(res, "failed to query: " + found.error().Text(), 500);
  if (!*found) return blossomError(res, kNotFound, 404);
  res.status = 200;
  res.headOnly = true;
  res.headers.Set("Content-Length", std::to_string((*found)->Size));
  res.headers.Set("Accept-Ranges", "bytes");
  res.headers.Set("Content-Type", (*found)->Type);
}

void BlossomServer::handleList(httpd::Request& req, httpd::Response& res) {
  auto auth = readAuthorization(req);
  if (!auth) return blossomError(res, auth.error().Text(), 400);
  if (*auth && !HasTag(**auth, "t", "list")) return blossomError(res, kBadTTag, 403);
  nostr::PubKey owner =
      nostr::PubKeyFromHex(std::string_view(req.path).substr(6)).value_or(nostr::PubKey{});
  if (RejectList) {
    Rejection r = RejectList(*auth, owner);
    if (r.reject) return blossomError(res, r.reason, r.status);
  }
  // The index bounds a listing (the tenant's to 1000), so the body stays small.
  std::string body = "[";
  bool first = true;
  if (Store) {
    Store->List(owner, [&](const BlobDescriptor& d) {
      if (!first) body.push_back(',');
      first = false;
      nostr::blossom::AppendResponseJSON(body, d);
      return true;
    });
  }
  body.push_back(']');
  res.status = 200;
  res.body = std::move(body);
}

void BlossomServer::handleDelete(httpd::Request& req, httpd::Response& res) {
  auto auth = readAuthorization(req);
  if (!auth) return blossomError(res, auth.error().Text(), 400);
  if (!*auth) return blossomError(res, kMissingAuth, 401);
  if (!HasTag(**auth, "t", "delete")) return blossomError(res, kBadTTag, 403);
  auto path = ParseBlobPath(req.path);
  if (!path) return blossomError(res, kBadPath, 400);
  const std::string& sha256 = path->sha256;
  if (!HasTag(**auth, "x", sha256) && !HasTag(**auth, "server", ServiceURL))
    return blossomError(res, kBadXTag, 403);
  const std::string ext = extensionOf(sha256, path->ext);
  if (RejectDelete) {
    Rejection r = RejectDelete(*auth, sha256, ext);
    if (r.reject) return blossomError(res, r.reason, r.status);
  }
  std::lock_guard lock(BlobLock(sha256));
  if (Store) {
    if (auto st = Store->Delete(sha256, (*auth)->pubkey); !st)
      return blossomError(res, "delete of blob entry failed: " + st.error().Text(), 500);
    auto left = Store->Get(sha256);
    if (left && !*left && DeleteBlob) {
      if (auto st = DeleteBlob(sha256, ext); !st)
        return blossomError(res, "failed to delete blob: " + st.error().Text(), 500);
    }
  }
  res.status = 200;
}

void BlossomServer::handleReport(httpd::Request& req, httpd::Response& res) {
  nostr::Event report;
  if (!nostr::UnmarshalJSON(report, req.body)) return blossomError(res, "can't parse event", 400);
  if (!nostr::VerifySignature(report) || report.kind != nostr::KindReporting)
    return blossomError(res, "invalid report event is provided", 400);
  if (ReceiveReport) {
    if (auto st = ReceiveReport(report); !st)
      return blossomError(res, "failed to receive report: " + st.error().Text(), 500);
  }
  res.status = 200;
}

}  // namespace blossom

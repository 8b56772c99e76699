// Uploads and the upload pre-check.
#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "blossom/extension.hpp"
#include "blossom/internal.hpp"
#include "blossom/server.hpp"
#include "httpd/content_type.hpp"
#include "nostr/blossom/authorization.hpp"
#include "nostr/timestamp.hpp"

namespace blossom {
namespace {

using nostr::blossom::HasTag;

constexpr size_t kReadBuffer = 256 * 1024;

// A positive decimal, else nothing.
std::optional<int64_t> positiveDecimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0)
    return std::nullopt;
  return v;
}

// An upload token: "upload", or "media" as BUD-05 clients sign uploads
// that /media sends on here (stored as they are, never transformed).
bool isUploadToken(const nostr::Event& auth) {
  return HasTag(auth, "t", "upload") || HasTag(auth, "t", "media");
}

// A token that names blobs ("x") is good for those only, so that one made
// for another blob (on any server) cannot store other bytes under its
// signer's name here; one that names none is good for any.
bool tokenCoversBlob(const nostr::Event& auth, std::string_view sha256) {
  bool namesAny = false;
  for (const nostr::Tag& tag : auth.tags) {
    if (tag.size() < 2 || tag[0] != "x") continue;
    if (tag[1] == sha256) return true;
    namesAny = true;
  }
  return !namesAny;
}

// The request body, streamed when the server hands it over unread, else the
// bytes it read.
class Body {
 public:
  explicit Body(const httpd::Request& req) : req_(req) {}
  base::Result<size_t> Read(std::span<char> buf) {
    if (req_.bodyStream) return req_.bodyStream->Read(buf);
    size_t n = std::min(buf.size(), req_.body.size() - offset_);
    std::copy_n(req_.body.data() + offset_, n, buf.data());
    offset_ += n;
    return n;
  }

 private:
  const httpd::Request& req_;
  size_t offset_ = 0;
};

}  // namespace

bool BlossomServer::keepAndCommit(httpd::Response& res, const BlobDescriptor& d,
                                  const nostr::PubKey& owner, BlobWriter* writer,
                                  const std::string& ext, std::string_view keepError) {
  std::lock_guard lock(BlobLock(d.SHA256));
  if (Store) {
    if (auto st = Store->Keep(d, owner); !st) {
      blossomError(res, std::string(keepError) + st.error().Text(), 400);
      return false;
    }
  }
  if (writer) {
    if (auto st = writer->Commit(d.SHA256, ext); !st) {
      blossomError(res, "failed to save: " + st.error().Text(), 500);
      return false;
    }
  }
  return true;
}

void BlossomServer::handleUpload(httpd::Request& req, httpd::Response& res) {
  auto auth = readAuthorization(req);
  if (!auth) return blossomError(res, "invalid \"Authorization\": " + auth.error().Text(), 404);
  if (!*auth) return blossomError(res, kMissingAuth, 401);
  if (!isUploadToken(**auth)) return blossomError(res, kBadTTag, 403);

  const auto declared = positiveDecimal(req.headers.Get("Content-Length"));
  if (!declared) return blossomError(res, "missing \"Content-Length\" header", 400);
  const int64_t size = *declared;

  // A declared size the veto refuses is refused before any byte of the body
  // is read (or, for a client that waits for 100 Continue, sent); the veto
  // is asked again below with the type the first bytes show.
  const std::string declaredExt = GetExtension(req.headers.Get("Content-Type"));
  if (RejectUpload) {
    Rejection r = RejectUpload(*auth, size, declaredExt);
    if (r.reject) return blossomError(res, r.reason, r.status);
  }

  Body body(req);
  std::string head(std::min<int64_t>(kInitialBytes, size), '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = body.Read(std::span<char>(head).subspan(got));
    if (!n)
      return blossomError(res, "failed to read initial bytes of upload body: " + n.error().Text(),
                          400);
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);

  std::string ext = DetectExtension(head);
  if (ext.empty()) ext = declaredExt;
  if (ext == ".zip" && declaredExt == ".apk") ext = ".apk";

  if (RejectUpload) {
    Rejection r = RejectUpload(*auth, size, ext);
    if (r.reject) return blossomError(res, r.reason, r.status);
  }

  std::unique_ptr<BlobWriter> writer;
  if (StoreBlob) {
    auto w = StoreBlob();
    if (!w) return blossomError(res, "failed to save: " + w.error().Text(), 500);
    writer = std::move(*w);
  }
  StreamHash hash;
  auto take = [&](std::string_view bytes) -> base::Status {
    hash.Update(bytes);
    if (writer) return writer->Write(bytes);
    return {};
  };
  if (auto st = take(head); !st)
    return blossomError(res, "failed to save: " + st.error().Text(), 500);
  int64_t total = static_cast<int64_t>(got);
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return blossomError(res, "failed to read upload body: " + n.error().Text(), 400);
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > size)
      return blossomError(res, "file is bigger than was specified in Content-Length", 400);
    if (auto st = take(std::string_view(buf.data(), *n)); !st)
      return blossomError(res, "failed to save: " + st.error().Text(), 500);
  }
  if (total < size)
    return blossomError(res, fmt::format("got a {} bytes but Content-Length said {}", total, size),
                        400);

  BlobDescriptor d;
  d.SHA256 = hash.HexDigest();
  // The writer goes uncommitted: nothing of these bytes is kept.
  if (!tokenCoversBlob(**auth, d.SHA256)) return blossomError(res, kHashNotInXTags, 403);
  d.URL = ServiceURL + "/" + d.SHA256 + ext;
  d.Size = total;
  d.Type = httpd::TypeByExtension(ext);
  if (d.Type.empty()) d.Type = "application/octet-stream";
  d.Uploaded = nostr::Now();

  if (!keepAndCommit(res, d, (*auth)->pubkey, writer.get(), ext,
                     "failed to save blob descriptor: "))
    return;
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  nostr::blossom::AppendResponseJSON(res.body, d);
}

void BlossomServer::handleUploadCheck(httpd::Request& req, httpd::Response& res) {
  auto auth = readAuthorization(req);
  if (!auth) return blossomError(res, auth.error().Text(), 400);
  if (!*auth) return blossomError(res, kMissingAuth, 401);
  if (!isUploadToken(**auth)) return blossomError(res, kBadTTag, 403);
  // The hash a client declares is held to the token as the bytes will be,
  // so a wrong token is refused before the bytes are sent.
  if (req.headers.Has("X-SHA-256") && !tokenCoversBlob(**auth, req.headers.Get("X-SHA-256")))
    return blossomError(res, kHashNotInXTags, 403);
  const std::string ext = GetExtension(req.headers.Get("X-Content-Type"));
  int64_t size = 0;
  std::string_view text = req.headers.Get("X-Content-Length");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size()) size = 0;
  if (RejectUpload) {
    Rejection r = RejectUpload(*auth, size, ext);
    if (r.reject) return blossomError(res, r.reason, r.status);
  }
  res.status = 200;
}

// BUD-05 clients send their upload to /media, which sends them on to
// /upload; they send the body with both requests. The first copy is read
// to its end (so the connection stays usable) and dropped, held to the
// upload veto by its size as it grows, so that a body /upload would refuse
// is refused here, before it is read twice.
void BlossomServer::handleMedia(httpd::Request& req, httpd::Response& res) {
  if (req.bodyStream) {
    auto read = readAuthorization(req);
    const Auth auth = read ? *read : Auth{};
    auto vetoed = [&](int64_t size) {
      if (!RejectUpload) return false;
      Rejection r = RejectUpload(auth, size, "");
      if (r.reject) blossomError(res, r.reason, r.status);
      return r.reject;
    };
    if (auto declared = positiveDecimal(req.headers.Get("Content-Length"));
        declared && vetoed(*declared))
      return;
    std::vector<char> buf(kReadBuffer);
    int64_t total = 0;
    for (;;) {
      auto n = req.bodyStream->Read(buf);
      if (!n) return blossomError(res, "failed to read upload body: " + n.error().Text(), 400);
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      if (vetoed(total)) return;
    }
  }
  res.status = 307;
  res.headers.Set("Location", "/upload");
}

}  // namespace blossom

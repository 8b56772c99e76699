// Mirror: a blob fetched from a URL and stored as if uploaded.
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "blossom/extension.hpp"
#include "blossom/internal.hpp"
#include "blossom/server.hpp"
#include "nostr/blossom/authorization.hpp"
#include "nostr/timestamp.hpp"

namespace blossom {
namespace {

using nostr::blossom::HasTag;

// The "url" of a mirror request body.
base::Result<std::string> readMirrorRequest(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return base::Fail(ec.message());
  const auto* obj = v.if_object();
  if (!obj) return base::Fail("expected an object");
  const auto* url = obj->if_contains("url");
  if (!url) return std::string();
  if (!url->is_string()) return base::Fail("\"url\" is not a string");
  return std::string(url->as_string());
}

// The extension a URL's path ends in: from the last "." of its last
// segment, or "". (The host's dots are no extension.)
std::string extensionOfURL(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  std::string_view path = u ? std::string_view(u->encoded_path()) : std::string_view(url);
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(path.substr(dot));
}

}  // namespace

const base::Error& ErrMirrorTooLarge() {
  static const base::Error e("file too large");
  return e;
}

void BlossomServer::handleMirror(httpd::Request& req, httpd::Response& res) {
  auto auth = readAuthorization(req);
  if (!auth) return blossomError(res, "invalid \"Authorization\": " + auth.error().Text(), 400);
  if (!*auth) return blossomError(res, kMissingAuth, 401);
  if (!HasTag(**auth, "t", "upload")) return blossomError(res, kBadTTag, 403);
  auto url = readMirrorRequest(req.body);
  if (!url) return blossomError(res, "invalid request body: " + url.error().Text(), 400);

  // The veto sees the signer before anything is fetched for them; with the
  // size known it is asked again below.
  if (RejectUpload) {
    Rejection r = RejectUpload(*auth, 0, "");
    if (r.reject) return blossomError(res, r.reason, r.status);
  }
  if (!Fetch)
    return blossomError(res, "failed to download from url: mirroring is not available", 503);

  std::unique_ptr<BlobWriter> writer;
  if (StoreBlob) {
    auto w = StoreBlob();
    if (!w) return blossomError(res, "failed to save: " + w.error().Text(), 500);
    writer = std::move(*w);
  }
  StreamHash hash;
  std::string head;
  int64_t total = 0;
  std::optional<base::Error> writeError;
  auto sink = [&](std::string_view bytes) {
    hash.Update(bytes);
    if (head.size() < kInitialBytes)
      head.append(bytes.substr(0, std::min(bytes.size(), kInitialBytes - head.size())));
    total += static_cast<int64_t>(bytes.size());
    if (writer) {
      if (auto st = writer->Write(bytes); !st) {
        writeError = st.error();
        return false;
      }
    }
    return true;
  };
  auto got = Fetch(*url, sink);
  if (writeError) return blossomError(res, "failed to save: " + writeError->Text(), 500);
  if (!got) {
    if (got.error().Is(ErrMirrorTooLarge())) return blossomError(res, "file too large", 413);
    return blossomError(res, "failed to download from url: " + got.error().Text(), 503);
  }

  BlobDescriptor d;
  d.SHA256 = hash.HexDigest();
  if (!HasTag(**auth, "x", d.SHA256)) return blossomError(res, kHashNotInXTags, 403);
  std::string ext;
  if (got->contentType)
    ext = GetExtension(*got->contentType);
  else if (ext = DetectExtension(head); ext.empty())
    ext = extensionOfURL(*url);
  if (RejectUpload) {
    Rejection r = RejectUpload(*auth, total, ext);
    if (r.reject) return blossomError(res, r.reason, r.status);
  }
  d.URL = ServiceURL + "/" + d.SHA256 + ext;
  d.Size = total;
  d.Type = got->contentType.value_or("");
  d.Uploaded = nostr::Now();
  if (!keepAndCommit(res, d, (*auth)->pubkey, writer.get(), ext, "failed to save event: ")) return;
  res.status = 200;
  nostr::blossom::AppendResponseJSON(res.body, d);
}

}  // namespace blossom

#pragma once
// The Blossom blob server of one relay: upload, download, probe, list,
// delete and mirror blobs by their SHA-256, and take reports. Start here for
// the blob server; index.hpp is the ownership index, blob_path.hpp the path
// rule, extension.hpp the types.
//
// The server keeps no bytes and decides nothing: where bytes live and who
// may do what are hooks the owner installs. Every failure is answered by
// blossomError: the status, the message in X-Reason, no body.
//
// Routes, in this order, in front of the relay's own (anything else, other
// methods on these paths included, goes on to them):
//   PUT /upload  HEAD /upload  any /media (307 to /upload)  PUT /mirror
// A body sent to /media is sent again to /upload after the redirect: it is
// read and dropped, within what the upload veto accepts (a size it refuses
// is answered as /upload would, before the body is read).
//   GET /list/<pubkey>  HEAD, GET and DELETE on a blob path  PUT /report
//
// Invariants:
//   - An upload's body is read as it arrives (httpd::kStreamBody), hashed
//     and handed to the StoreBlob writer piece by piece; memory per upload is
//     a buffer, not the blob. RejectUpload sees the declared size and type
//     before any body byte is read, and again with the type that the first
//     50 bytes show before the rest is read.
//   - Only a hash of 64 lowercase hex characters reaches a hook or the
//     index.
//   - An upload token ("upload" or "media") that names blobs ("x") stores
//     only those: other bytes are refused and nothing of them is kept.
//   - One blob's index-and-store steps (Keep then Commit) and its
//     unindex-and-remove steps (Delete, Get, DeleteBlob) never overlap, in
//     this process, across all relays: a lock per hash (striped) is held
//     across each. So one owner's concurrent uploads make one record, and a
//     removal never takes bytes that an upload has just indexed.
//   - Every answer on these routes carries X-Content-Type-Options: nosniff
//     and Content-Security-Policy: sandbox: blobs are served from the
//     relay's own origin, where an uploaded page must not run script.
//
// Thread-safety: the hooks and the Store are set before the relay serves and
// only read afterwards; requests run concurrently on the HTTP workers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "blossom/blob_path.hpp"
#include "blossom/index.hpp"
#include "httpd/http.hpp"
#include "httpd/router.hpp"
#include "nostr/event.hpp"

namespace blossom {

// An upload's bytes on their way to storage. Destroyed without Commit, it
// keeps nothing.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
  // Puts the bytes written in place as the blob `sha256` (ext, with its dot
  // or empty, for stores that care). Called once, after the last Write.
  virtual base::Status Commit(const std::string& sha256, const std::string& ext) = 0;
};

// A blob opened for download: a reader, or a URL to redirect to.
struct LoadedBlob {
  std::shared_ptr<httpd::BodyReader> reader;
  std::string redirectURL;
};

// A veto: reject, the X-Reason text and the status.
struct Rejection {
  bool reject = false;
  std::string reason;
  int status = 0;
};

using Auth = std::optional<nostr::Event>;

// The HTTP client of mirror requests: GET `url`, handing the body's pieces
// to `sink` (false stops); the response's status and Content-Type (nothing
// when absent). Errors are the transfer's; a body over the client's bound
// is an error that Is ErrMirrorTooLarge(), answered 413 "file too large".
struct MirrorResponse {
  long status = 0;
  std::optional<std::string> contentType;
};
using MirrorFetch = std::function<base::Result<MirrorResponse>(
    const std::string& url, const std::function<bool(std::string_view)>& sink)>;
const base::Error& ErrMirrorTooLarge();

class BlossomServer {
 public:
  std::string ServiceURL;
  std::shared_ptr<BlobIndex> Store;

  // Every hook may be absent: then nothing is stored, loaded or removed, and
  // an absent veto accepts.
  std::function<base::Result<std::unique_ptr<BlobWriter>>()> StoreBlob;
  std::function<base::Result<LoadedBlob>(const std::string& sha256, const std::string& ext)>
      LoadBlob;
  std::function<base::Status(const std::string& sha256, const std::string& ext)> DeleteBlob;
  std::function<base::Status(const nostr::Event&)> ReceiveReport;
  std::function<Rejection(const Auth&, int64_t size, const std::string& ext)> RejectUpload;
  std::function<Rejection(const Auth&, const std::string& sha256, const std::string& ext)>
      RejectGet;
  std::function<Rejection(const Auth&, const nostr::PubKey& owner)> RejectList;
  std::function<Rejection(const Auth&, const std::string& sha256, const std::string& ext)>
      RejectDelete;

  // How mirror downloads are made (the owner bounds their size, time and
  // the addresses they may reach); absent: mirror answers 503 "failed to
  // download from url: mirroring is not available".
  MirrorFetch Fetch;

  // Answers a request on one of the routes above; false when the request is
  // not one of them.
  bool Serve(httpd::Request& req, httpd::Response& res);
  // The body limit of a request Serve would claim: kStreamBody for uploads
  // and /media.
  std::optional<size_t> BodyLimit(const httpd::Request& req) const;

  // Handlers, public for tests that call them with a made-up request.
  void handleUpload(httpd::Request& req, httpd::Response& res);
  void handleUploadCheck(httpd::Request& req, httpd::Response& res);
  void handleMedia(httpd::Request& req, httpd::Response& res);
  void handleMirror(httpd::Request& req, httpd::Response& res);
  void handleList(httpd::Request& req, httpd::Response& res);
  void handleHasBlob(httpd::Request& req, httpd::Response& res);
  void handleGetBlob(httpd::Request& req, httpd::Response& res);
  void handleDelete(httpd::Request& req, httpd::Response& res);
  void handleReport(httpd::Request& req, httpd::Response& res);

 private:
  // The ext of download and delete step 3: from the index, else the path.
  std::string extensionOf(const std::string& sha256, const std::string& pathExt);
  // What a download and an existence probe both pass: a token, when there
  // is one, for "get" on this blob or this server, then RejectGet. The
  // blob's ext, or nothing when refused (the error answer is set).
  std::optional<std::string> admitGet(const httpd::Request& req, httpd::Response& res,
                                      const BlobPath& path);
  // The last steps of upload and mirror: the owner's record, then the
  // received bytes under the blob's name, both under the blob's lock so
  // that concurrent uploads of one blob leave one record. On failure the
  // error answer is set ("<keepError>" and the text, 400; "failed to save: "
  // and the text, 500) and false returned.
  bool keepAndCommit(httpd::Response& res, const BlobDescriptor& d, const nostr::PubKey& owner,
                     BlobWriter* writer, const std::string& ext, std::string_view keepError);
};

// A blob server with `serviceURL` and no hooks.
std::shared_ptr<BlossomServer> New(std::string serviceURL);

// A router whose only route, "/", is the blob server, which hands what it
// does not claim to `previous` (a relay's own routes, say).
std::shared_ptr<httpd::Router> InFront(std::shared_ptr<BlossomServer> server,
                                       httpd::Router previous);

// The answer to every failure: the status, X-Reason, no body.
void blossomError(httpd::Response& res, std::string_view message, int status);

// The request's Authorization header read as a Blossom authorization event
// at the current time (nostr/blossom/authorization.hpp).
base::Result<Auth> readAuthorization(const httpd::Request& req);

// Largest upload body read before the veto sees its declared size.
inline constexpr size_t kInitialBytes = 50;

}  // namespace blossom

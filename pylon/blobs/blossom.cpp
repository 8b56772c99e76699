#include "pylon/blobs/blossom.hpp"

#include "blossom/server.hpp"
#include "fetch/client.hpp"
#include "hearth/relay.hpp"
#include "pylon/blobs/blob_index.hpp"
#include "pylon/blobs/media_files.hpp"
#include "pylon/members/management.hpp"
#include "pylon/store/store.hpp"

namespace pylon {
namespace {

namespace hb = ::blossom;

// Mirror downloads: as large as an upload may be, and not longer than this.
constexpr auto kMirrorTimeout = std::chrono::seconds(30);

// No token: 401, the answer on which Blossom clients sign and ask again
// (BUD-01); a token that is not a member's: 403.
hb::Rejection unauthorized(const hb::Auth& auth) {
  return {true, "unauthorized", auth ? 403 : 401};
}

// A mirror download through the guarded outbound client: public addresses
// only (unless `allowPrivate`), checked at every redirect.
base::Result<hb::MirrorResponse> fetchMirror(const std::string& url,
                                             const std::function<bool(std::string_view)>& sink,
                                             bool allowPrivate) {
  fetch::Options opts;
  opts.timeout = kMirrorTimeout;
  opts.maxBodyBytes = kMaxBlobSize;
  opts.allowPrivate = allowPrivate;
  auto got = fetch::Get(url, sink, opts);
  if (!got) {
    if (got.error().Is(fetch::ErrTooLarge())) return base::Fail(hb::ErrMirrorTooLarge());
    return base::Fail(got.error());
  }
  hb::MirrorResponse out;
  out.status = got->status;
  if (const std::string* type = got->Find("Content-Type")) out.contentType = *type;
  return out;
}

}  // namespace

void BlossomStore::Enable(hearth::Relay& relay, const ManagementStore& members,
                          const BlobOptions& options) {
  const std::string& mediaDir = options.mediaDir;
  const std::string serviceURL = "https://" + config_->Host;
  server_ = hb::New(serviceURL);
  relay.SetRouter(hb::InFront(server_, std::move(relay.Router())));
  server_->Store =
      std::make_shared<EventStoreBlobIndexWrapper>(events_, serviceURL, options.listCap);
  // Named in the information document, for the media server lists of
  // members' apps.
  relay.Info.Blossom = serviceURL;

  const ManagementStore* m = &members;
  auto isMember = [m](const hb::Auth& auth) { return auth && m->IsMember(auth->pubkey); };
  server_->StoreBlob = [mediaDir]() { return NewMediaWriter(mediaDir); };
  // The folder is shared, but a tenant serves only the blobs its own index
  // lists: a hash seen elsewhere opens nothing of another tenant's.
  std::shared_ptr<hb::BlobIndex> index = server_->Store;
  server_->LoadBlob = [mediaDir, index](const std::string& sha256,
                                        const std::string&) -> base::Result<hb::LoadedBlob> {
    auto listed = index->Get(sha256);
    if (!listed) return base::Fail(listed.error());
    if (!*listed) return base::Fail("not listed here");
    auto reader = OpenMedia(mediaDir, sha256);
    if (!reader) return base::Fail(reader.error());
    return hb::LoadedBlob{std::move(*reader), ""};
  };
  // The folder is shared: the file goes only when no tenant lists it.
  server_->DeleteBlob = [mediaDir, listed = listed_](const std::string& sha256,
                                                     const std::string&) -> base::Status {
    return RemoveMediaIfUnlisted(listed, mediaDir, sha256);
  };
  server_->Fetch = [allowPrivate = options.allowPrivateNetwork](
                       const std::string& url, const std::function<bool(std::string_view)>& sink) {
    return fetchMirror(url, sink, allowPrivate);
  };
  server_->RejectUpload = [isMember](const hb::Auth& auth, int64_t size,
                                     const std::string&) -> hb::Rejection {
    if (size > kMaxBlobSize) return {true, "file too large", 413};
    if (isMember(auth)) return {};
    return unauthorized(auth);
  };
  auto memberOnly = [isMember](const hb::Auth& auth) {
    return isMember(auth) ? hb::Rejection{} : unauthorized(auth);
  };
  server_->RejectGet = [memberOnly](const hb::Auth& auth, const std::string&, const std::string&) {
    return memberOnly(auth);
  };
  server_->RejectList = [memberOnly](const hb::Auth& auth, const nostr::PubKey&) {
    return memberOnly(auth);
  };
  server_->RejectDelete = [memberOnly](const hb::Auth& auth, const std::string&,
                                       const std::string&) { return memberOnly(auth); };
}

}  // namespace pylon

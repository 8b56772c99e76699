#include "pylon/blossom.hpp"

#include "fetch/client.hpp"
#include "hearth/blossom/server.hpp"
#include "pylon/env.hpp"
#include "pylon/events.hpp"
#include "pylon/instance.hpp"
#include "pylon/media_files.hpp"

namespace pylon {
namespace {

namespace hb = hearth::blossom;

// Mirror downloads: as large as an upload may be, and not longer than this.
constexpr auto kMirrorTimeout = std::chrono::seconds(30);

// No token: 401, the answer on which Blossom clients sign and ask again
// (BUD-01); a token that is not a member's: 403.
hb::Rejection unauthorized(const hb::Auth& auth) {
  return {true, "unauthorized", auth ? 403 : 401};
}

// A mirror download through the guarded outbound client: public addresses
// only (unless ALLOW_PRIVATE_NETWORK=1), checked at every redirect.
base::Result<hb::MirrorResponse> fetchMirror(const std::string& url,
                                             const std::function<bool(std::string_view)>& sink) {
  fetch::Options opts;
  opts.timeout = kMirrorTimeout;
  opts.maxBodyBytes = kMaxBlobSize;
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

void BlossomStore::Enable(Instance& instance) {
  const std::string mediaDir = Env("MEDIA");
  const std::string serviceURL = "https://" + config_->Host;
  server_ = hb::New(instance.relay(), serviceURL);
  // Named in the information document, for the media server lists of
  // members' apps.
  instance.relay().Info.Blossom = serviceURL;

  std::shared_ptr<EventStore> events = events_;
  hb::EventStore store;
  store.QueryEvents = [events](const nostr::Filter& f, const hearth::EventVisitor& visit) {
    events->QueryEvents(f, 0, visit);
  };
  store.SaveEvent = [events](const nostr::Event& e) { return events->SaveEvent(e); };
  store.DeleteEvent = [events](const nostr::ID& id) { return events->DeleteEvent(id); };
  server_->Store = std::make_shared<hb::EventStoreBlobIndexWrapper>(std::move(store), serviceURL);

  // The hooks run only while the tenant's relay serves, so the Instance
  // outlives every call.
  Instance* p = &instance;
  auto isMember = [p](const hb::Auth& auth) {
    return auth && p->management().IsMember(auth->pubkey);
  };
  server_->StoreBlob = [mediaDir](const hearth::Context&) { return NewMediaWriter(mediaDir); };
  // The folder is shared, but a tenant serves only the blobs its own index
  // lists: a hash seen elsewhere opens nothing of another tenant's.
  std::shared_ptr<hb::BlobIndex> index = server_->Store;
  server_->LoadBlob = [mediaDir, index](const hearth::Context& ctx, const std::string& sha256,
                                        const std::string&) -> base::Result<hb::LoadedBlob> {
    auto listed = index->Get(ctx, sha256);
    if (!listed) return base::Fail(listed.error());
    if (!*listed) return base::Fail("not listed here");
    auto reader = OpenMedia(mediaDir, sha256);
    if (!reader) return base::Fail(reader.error());
    return hb::LoadedBlob{std::move(*reader), ""};
  };
  // The folder is shared: the file goes only when no tenant lists it.
  server_->DeleteBlob = [mediaDir, all = allDatabases_](const hearth::Context&,
                                                        const std::string& sha256,
                                                        const std::string&) -> base::Status {
    auto dbs = all();
    if (!dbs) return base::Fail(dbs.error());
    return RemoveMediaIfUnlisted(*dbs, mediaDir, sha256);
  };
  server_->Fetch = fetchMirror;
  server_->RejectUpload = [isMember](const hearth::Context&, const hb::Auth& auth, int64_t size,
                                     const std::string&) -> hb::Rejection {
    if (size > kMaxBlobSize) return {true, "file too large", 413};
    if (isMember(auth)) return {};
    return unauthorized(auth);
  };
  auto memberOnly = [isMember](const hb::Auth& auth) {
    return isMember(auth) ? hb::Rejection{} : unauthorized(auth);
  };
  server_->RejectGet = [memberOnly](const hearth::Context&, const hb::Auth& auth,
                                    const std::string&,
                                    const std::string&) { return memberOnly(auth); };
  server_->RejectList = [memberOnly](const hearth::Context&, const hb::Auth& auth,
                                     const nostr::PubKey&) { return memberOnly(auth); };
  server_->RejectDelete = [memberOnly](const hearth::Context&, const hb::Auth& auth,
                                       const std::string&,
                                       const std::string&) { return memberOnly(auth); };
}

}  // namespace pylon

// The management RPC's handlers on top of the membership store.
#include <algorithm>
#include <functional>

#include "hearth/auth.hpp"
#include "hearth/relay.hpp"
#include "nostr/keys.hpp"
#include "pylon/config/config.hpp"
#include "pylon/members/management.hpp"

namespace pylon {
namespace {

namespace nip86 = nostr::nip86;

// Saves one info field through the file, as it is on disk now, so that an
// edit made there since this tenant was built is kept.
base::Status editInfo(const Config& config, std::string Config::InfoSection::*field,
                      std::string value) {
  return EditConfigFile(config.Path(), [&](Config& c) { c.Info.*field = std::move(value); });
}

}  // namespace

hearth::Verdict ManagementStore::OnAPICall(const hearth::Context& ctx) const {
  auto key = hearth::GetAuthed(ctx);
  if (!key) return hearth::Verdict::Reject(std::string(kManageNeedsAuth));
  const Config& c = *config_;
  if (c.IsOwner(*key) || c.IsSelf(*key)) return {};
  const std::string hex = nostr::Hex(*key);
  bool byMemberRole = false;
  for (const auto& [name, role] : c.Roles) {
    if (!role.CanManage) continue;
    if (name == kMemberRole) {
      byMemberRole = true;
      continue;
    }
    if (std::find(role.Pubkeys.begin(), role.Pubkeys.end(), hex) != role.Pubkeys.end()) return {};
  }
  // The "member" role holds every member: its right reaches members only.
  if (byMemberRole && IsMember(*key)) return {};
  return hearth::Verdict::Reject(std::string(kManageAdminsOnly));
}

void ManagementStore::Enable(hearth::Relay& relay) {
  hearth::RelayManagementAPI& api = relay.ManagementAPI;
  // The tenant owns this store and its relay; the entries are called only
  // through that relay.
  ManagementStore* self = this;
  const Config* config = config_.get();
  using Ctx = const hearth::Context&;

  api.OnAPICall = [self](Ctx ctx, const nip86::MethodParams&) { return self->OnAPICall(ctx); };
  api.Entry<nip86::BanPubKey>() = [self](Ctx, const nip86::BanPubKey& p) {
    return self->BanPubkey(p.PubKey, p.Reason);
  };
  api.Entry<nip86::ListBannedPubKeys>() =
      [self](Ctx, const nip86::ListBannedPubKeys&) -> base::Result<std::vector<PubKeyReason>> {
    return self->GetBannedPubkeyItems();
  };
  api.Entry<nip86::AllowPubKey>() = [self](Ctx, const nip86::AllowPubKey& p) {
    return self->AllowPubkey(p.PubKey);
  };
  api.Entry<nip86::ListAllowedPubKeys>() =
      [self](Ctx, const nip86::ListAllowedPubKeys&) -> base::Result<std::vector<PubKeyReason>> {
    return self->GetAllowedPubkeyItems();
  };
  api.Entry<nip86::AllowEvent>() = [self](Ctx, const nip86::AllowEvent& p) {
    return self->AllowEvent(p.ID);
  };
  api.Entry<nip86::BanEvent>() = [self](Ctx, const nip86::BanEvent& p) {
    return self->BanEvent(p.ID, p.Reason);
  };
  api.Entry<nip86::ListBannedEvents>() =
      [self](Ctx, const nip86::ListBannedEvents&) -> base::Result<std::vector<IDReason>> {
    return self->GetBannedEventItems();
  };
  api.Entry<nip86::ChangeRelayName>() = [config](Ctx, const nip86::ChangeRelayName& p) {
    return editInfo(*config, &Config::InfoSection::Name, p.Name);
  };
  api.Entry<nip86::ChangeRelayDescription>() = [config](Ctx,
                                                        const nip86::ChangeRelayDescription& p) {
    return editInfo(*config, &Config::InfoSection::Description, p.Description);
  };
  api.Entry<nip86::ChangeRelayIcon>() = [config](Ctx, const nip86::ChangeRelayIcon& p) {
    return editInfo(*config, &Config::InfoSection::Icon, p.IconURL);
  };
}

}  // namespace pylon

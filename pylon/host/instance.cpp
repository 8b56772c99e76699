#include "pylon/host/instance.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <openssl/rand.h>

#include "base/log.hpp"
#include "hearth/auth.hpp"
#include "hearth/handlers.hpp"
#include "hearth/websocket.hpp"
#include "nostr/groups.hpp"
#include "nostr/keys.hpp"
#include "nostr/kinds.hpp"
#include "nostr/tags.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/host/admin_page.hpp"
#include "pylon/host/assets.hpp"
#include "pylon/kinds/kinds.hpp"
#include "pylon/store/slug.hpp"

namespace pylon {
namespace {

constexpr const char* kSoftware = "https://github.com/pylon-relay/pylon";
constexpr const char* kVersion = "v0.1.0";
// Role keys named in the load's log line; a big role is summed up after them.
constexpr size_t kLoggedRoleKeys = 16;

std::string claimCode() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string code;
  while (code.size() < 8) {
    uint8_t buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();
    for (uint8_t b : buf) {
      // 252 is the largest multiple of 36 below 256: rejecting the rest
      // keeps every character equally likely.
      if (b < 252 && code.size() < 8) code.push_back(kAlphabet[b % 36]);
    }
  }
  return code;
}

// An event's follow-ups run once its client has the answer: one that fails
// leaves the tenant's lists behind its events, which only the log tells the
// operator. The text is formatted only then.
template <class... Args>
void logIfFailed(const base::Status& st, std::string_view host, fmt::format_string<Args...> what,
                 Args&&... args) {
  if (st) return;
  LOG("Failed to {} on {}: {}", fmt::format(what, std::forward<Args>(args)...), host,
      st.error().Text());
}

}  // namespace

Instance::Instance() = default;

Instance::~Instance() {
  if (relay_) relay_->DisableExpirationManager();
  if (push_) push_->Stop();
}

void Instance::ServeHTTP(httpd::Request& req, httpd::Response& res) { relay_->ServeHTTP(req, res); }

std::shared_ptr<base::FairPool::Lane> Instance::Lane(const httpd::Request&) const {
  return relay_->HTTPLane();
}

size_t Instance::BodyLimit(const httpd::Request& req) const { return relay_->BodyLimit(req); }

void Instance::Cleanup() {
  relay_->DisableExpirationManager();
  push_->Stop();
}

void Instance::OnConnect(const hearth::Context& ctx) { hearth::RequestAuth(ctx); }

hearth::Verdict Instance::OnRequest(const hearth::Context& ctx, const nostr::Filter&) {
  return policy_->CheckReader(hearth::GetAuthed(ctx));
}

hearth::Verdict Instance::OnEvent(const hearth::Context& ctx, const nostr::Event& event) {
  // Events arrive only over a connection; without one all such callers
  // share the bounds of the empty address.
  const auto& ws = hearth::GetConnection(ctx);
  return policy_->CheckWrite({hearth::GetAuthed(ctx), ws ? ws->ClientIP() : std::string_view()},
                             event);
}

hearth::Verdict Instance::OnReader(const hearth::WebSocket& ws) {
  // Reads go by the last login, as OnRequest has it.
  return policy_->CheckReading(ws.LastAuthed());
}

void Instance::OnEphemeralEvent(const hearth::Context&, const nostr::Event& event) {
  const std::string_view host = config_->Host;
  if (event.kind == kKindJoinRequest)
    logIfFailed(management_->AddMember(event.pubkey), host, "add member {}",
                nostr::Hex(event.pubkey));
  if (event.kind == kKindLeaveRequest)
    logIfFailed(management_->RemoveMember(event.pubkey), host, "remove member {}",
                nostr::Hex(event.pubkey));
  if (config_->Push.Enabled && !IsUnbroadcastKind(event.kind)) push_->HandleEvent(event);
}

void Instance::OnEventSaved(const hearth::Context&, const nostr::Event& event) {
  const std::string group = GetGroupIDFromEvent(event);
  const std::string_view host = config_->Host;
  const auto members = [&] {
    logIfFailed(groups_->UpdateMembersList(group), host, "update the members list of group {}",
                base::LogSafe(group, kLoggedGroupBytes));
  };
  switch (event.kind) {
    case nostr::KindSimpleGroupJoinRequest:
      if (config_->Groups.AutoJoin) {
        logIfFailed(groups_->AddMember(group, event.pubkey), host, "add {} to group {}",
                    nostr::Hex(event.pubkey), base::LogSafe(group, kLoggedGroupBytes));
        members();
      }
      break;
    case nostr::KindSimpleGroupLeaveRequest:
      logIfFailed(groups_->RemoveMember(group, event.pubkey), host, "remove {} from group {}",
                  nostr::Hex(event.pubkey), base::LogSafe(group, kLoggedGroupBytes));
      members();
      break;
    case nostr::KindSimpleGroupPutUser:
    case nostr::KindSimpleGroupRemoveUser:
      members();
      break;
    case nostr::KindSimpleGroupCreateGroup:
    case nostr::KindSimpleGroupEditMetadata:
      logIfFailed(groups_->UpdateMetadata(event), host, "update the metadata of group {}",
                  base::LogSafe(group, kLoggedGroupBytes));
      logIfFailed(groups_->UpdateAdminsList(group), host, "update the admins list of group {}",
                  base::LogSafe(group, kLoggedGroupBytes));
      break;
    case nostr::KindSimpleGroupDeleteGroup:
      groups_->DeleteGroup(group);
      break;
    default:
      break;
  }
  if (config_->Push.Enabled && !IsUnbroadcastKind(event.kind)) push_->HandleEvent(event);
}

base::Status Instance::QueryStored(const hearth::Context& ctx, const nostr::Filter& filter,
                                   const hearth::EventVisitor& visit) {
  if (hearth::IsInternalCall(ctx)) return events_->ReadEvents(filter, 0, visit);
  const nostr::PubKey key = hearth::GetAuthed(ctx).value_or(nostr::ZeroPK);

  if (filter.kinds &&
      std::find(filter.kinds->begin(), filter.kinds->end(), kKindInvite) != filter.kinds->end() &&
      config_->CanInvite(key)) {
    nostr::Event invite = GenerateInviteEvent(key);
    if (nostr::Matches(filter, invite) && !visit(policy_->StripSignature(key, invite))) return {};
  }

  // One answer looks up each group once, however many of its events it
  // holds.
  GroupStore::Reader groups(*groups_);
  const bool strip = policy_->StripsSignatures(key);
  return events_->ReadEvents(filter, queryCap_, [&](const nostr::Event& e) {
    if (!policy_->MayRead(key, e, groups)) return true;
    if (strip) return visit(policy_->StripSignature(key, e));
    return visit(e);
  });
}

// QueryStored's policy over rows without their events: what a REQ of this
// key would not return is not revealed by its id either.
base::Status Instance::QueryStoredIDs(const hearth::Context& ctx, const nostr::Filter& filter,
                                      const hearth::IDVisitor& visit) {
  if (hearth::IsInternalCall(ctx))
    return events_->ReadIDs(filter, 0,
                            [&](const EventStore::IDRow& r) { return visit(r.createdAt, r.id); });
  const nostr::PubKey key = hearth::GetAuthed(ctx).value_or(nostr::ZeroPK);

  if (filter.kinds &&
      std::find(filter.kinds->begin(), filter.kinds->end(), kKindInvite) != filter.kinds->end() &&
      config_->CanInvite(key)) {
    nostr::Event invite = GenerateInviteEvent(key);
    if (nostr::Matches(filter, invite) && !visit(invite.createdAt, invite.id)) return {};
  }

  GroupStore::Reader groups(*groups_);
  return events_->ReadIDs(filter, 0, [&](const EventStore::IDRow& r) {
    if (!policy_->MayReadRow(key, r, groups)) return true;
    return visit(r.createdAt, r.id);
  });
}

hearth::RelayHooks::BroadcastVeto Instance::BroadcastVeto(const nostr::Event& event) {
  if (!policy_->IsBroadcast(event))
    return [](const hearth::WebSocket&, const nostr::Filter&) { return true; };
  if (!groups_->IsGroupEvent(event))
    return [](const hearth::WebSocket&, const nostr::Filter&) { return false; };
  // One reader, so each group is looked up once for all listeners.
  auto groups = std::make_shared<GroupStore::Reader>(*groups_);
  return [groups, policy = policy_.get(), e = &event](const hearth::WebSocket& ws,
                                                      const nostr::Filter&) {
    return !policy->MayRead(ws.LastAuthed().value_or(nostr::ZeroPK), *e, *groups);
  };
}

nostr::Event Instance::GenerateInviteEvent(const nostr::PubKey& key) {
  const std::string hex = nostr::Hex(key);
  nostr::Filter mine;
  mine.kinds = std::vector<nostr::Kind>{kKindInvite};
  mine.tags["p"] = {hex};
  if (auto found = events_->QueryFirst(mine)) return std::move(*found);

  nostr::Event invite;
  invite.kind = kKindInvite;
  invite.createdAt = nostr::Now();
  invite.tags = {{"claim", claimCode()}, {"p", hex}};
  if (auto st = events_->SignAndStoreEvent(invite, false); !st)
    LOG("Failed to sign invite event: {}", st.error().Text());
  return invite;
}

base::Result<std::shared_ptr<Instance>> MakeInstance(
    std::string_view dir, std::string_view filename, const HostResources& host,
    const std::function<base::Status(const Config&)>& admit) {
  return MakeInstanceFrom(LoadConfig(dir, filename), filename, host, admit);
}

base::Result<std::shared_ptr<Instance>> MakeInstanceFrom(
    base::Result<Config> loaded, std::string_view filename, const HostResources& host,
    const std::function<base::Status(const Config&)>& admit) {
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->UnknownKeys.empty())
    LOG("Ignoring unknown keys in {}: {}", filename, DescribeKeys(loaded->UnknownKeys));
  if (admit) {
    if (auto st = admit(*loaded); !st) return base::Fail(st.error());
  }
  const std::string tenant = Slugify(loaded->Schema);

  std::shared_ptr<Instance> inst(new Instance());
  auto config = std::make_shared<const Config>(std::move(*loaded));
  inst->config_ = config;
  inst->queryCap_ = host.Options.queryCap;
  inst->relay_ = hearth::Relay::NewRelay();
  hearth::Relay* relay = inst->relay_.get();
  // Connections hold the relay through an alias of the Instance, so they
  // keep the whole tenant alive.
  relay->SetSelf(std::shared_ptr<hearth::Relay>(inst, relay));
  // First, so that even the events the build itself signs reach the other
  // nodes.
  if (host.Options.liveEvents) host.Options.liveEvents->Join(tenant, relay->self());

  // The store watches the lists the membership checks keep, and marks the
  // tenant's own application data for the read rule.
  StoreOptions storeOptions{.watchedKinds = {kListKinds.begin(), kListKinds.end()},
                            .reservedKind = kKindAppData,
                            .reservedPrefix = std::string(kAppDataPrefix)};
  ChangeNotices* notices = host.Options.liveEvents ? &host.Options.liveEvents->Changes() : nullptr;
  if (notices) storeOptions.onChanged = [notices, tenant] { notices->Publish(tenant); };
  auto events = host.OpenStore(
      tenant, config, [relay](const nostr::Event& e) { relay->BroadcastEvent(e); },
      std::move(storeOptions));
  if (!events) return base::Fail(events.error());
  inst->events_ = std::move(*events);
  inst->blossom_ = std::make_shared<BlossomStore>(config, inst->events_, host.AnyTenantListsBlob);
  inst->management_ = std::make_shared<ManagementStore>(config, inst->events_);
  inst->groups_ = std::make_shared<GroupStore>(config, inst->events_, inst->management_);
  inst->push_ = std::make_shared<PushManager>(
      config, inst->events_, PushOptions{.allowPrivateNetwork = host.Options.allowPrivateNetwork});
  inst->policy_ =
      std::make_unique<Policy>(config, *inst->management_, *inst->groups_, *inst->push_);
  inst->push_->SetReadRule(
      [policy = inst->policy_.get()](const nostr::Event& e) { return policy->ReadersOf(e); });

  // A key off the members list stops reading at once, on this build's
  // connections and on those an older build still serves.
  inst->builds_ = TenantRelays::Of(*inst->events_);
  inst->management_->OnMembersRemoved([builds = inst->builds_] {
    for (const auto& r : builds->Live()) r->RecheckReaders();
  });
  // The same when another node changed the lists: read them again, then
  // recheck.
  if (notices) {
    notices->Join(tenant, [builds = inst->builds_, events = std::weak_ptr(inst->events_)] {
      if (auto e = events.lock()) e->ChangedElsewhere();
      for (const auto& r : builds->Live()) r->RecheckReaders();
    });
  }

  const nostr::PubKey self = config->GetSelf();
  const nostr::PubKey owner = config->GetOwner();

  relay->Options.Negentropy = true;
  // Every store answers search: by its full-text index, or without one by
  // looking for the text in the content.
  relay->Options.Search = true;
  if (const Duties* duties = host.Options.duties)
    relay->Options.ExpirationScanGate = [duties] { return duties->Holds(kExpirationDuty); };
  relay->Info.Name = config->Info.Name;
  relay->Info.Icon = config->Info.Icon;
  relay->Info.Self = self;
  if (!owner.IsZero()) relay->Info.PubKey = owner;
  relay->Info.Description = config->Info.Description;
  relay->Info.Software = kSoftware;
  relay->Info.Version = kVersion;
  relay->Info.AddSupportedNIP("43");
  // Closed: reading and writing need a login (a few writes to members aside).
  auto& limits = relay->Info.Limitation.emplace();
  limits.MaxLimit = host.Options.queryCap;
  limits.AuthRequired = true;
  limits.RestrictedWrites = true;

  Instance* p = inst.get();
  hearth::RelayHooks& hooks = relay->Hooks;
  hooks.OnConnect = [p](const hearth::Context& ctx) { p->OnConnect(ctx); };
  // One veto per broadcast; the relay then never asks PreventBroadcast.
  hooks.PreventBroadcastOf = [p](const nostr::Event& e) { return p->BroadcastVeto(e); };
  // Checked before live events and reconciliation steps, answered from
  // each connection's last pass until the lists change.
  hooks.OnReader = [p](const hearth::WebSocket& ws) { return p->OnReader(ws); };
  hooks.ReaderEpoch = [p] { return p->events_->Generation(); };
  hooks.StripSignatureFor = [p](const hearth::WebSocket& ws) {
    return p->policy_->StripsSignatures(ws.LastAuthed().value_or(nostr::ZeroPK));
  };
  hooks.StoreEvent = [p](const hearth::Context&, const nostr::Event& e) {
    return p->events_->StoreEvent(e);
  };
  // Regular events only (the relay's rule): a duplicate is success, as
  // StoreEvent has it.
  hooks.StoreEventAsync = [p](const hearth::Context&, const nostr::Event& e,
                              hearth::RelayHooks::StoreDone done) {
    p->events_->SaveEventAsync(e, [done = std::move(done)](base::Status st) {
      if (!st && st.error().Is(ErrDupEvent())) st = {};
      done(std::move(st));
    });
  };
  // Storing a group's moderation, join or leave event changes the group
  // state that later events' checks read; storing any other event changes
  // nothing a check reads, so a connection's next events need not wait for
  // its commit.
  hooks.StoreMayOverlap = [](const nostr::Event& e) { return !nostr::groups::IsGroupKind(e.kind); };
  hooks.ReplaceEvent = [p](const hearth::Context&, const nostr::Event& e) {
    return p->events_->ReplaceEvent(e);
  };
  hooks.DeleteEvent = [p](const hearth::Context&, const nostr::ID& id) {
    return p->events_->DeleteEvent(id);
  };
  hooks.OnRequest = [p](const hearth::Context& ctx, const nostr::Filter& f) {
    return p->OnRequest(ctx, f);
  };
  hooks.QueryStored = [p](const hearth::Context& ctx, const nostr::Filter& f,
                          const hearth::EventVisitor& v) { return p->QueryStored(ctx, f, v); };
  hooks.QueryStoredIDs = [p](const hearth::Context& ctx, const nostr::Filter& f,
                             const hearth::IDVisitor& v) { return p->QueryStoredIDs(ctx, f, v); };
  hooks.OnEvent = [p](const hearth::Context& ctx, const nostr::Event& e) {
    return p->OnEvent(ctx, e);
  };
  hooks.OnEventSaved = [p](const hearth::Context& ctx, const nostr::Event& e) {
    p->OnEventSaved(ctx, e);
  };
  hooks.OnEphemeralEvent = [p](const hearth::Context& ctx, const nostr::Event& e) {
    p->OnEphemeralEvent(ctx, e);
  };

  relay->Router().Handle("/{$}", AssetHandler("templates/index.html"));
  relay->Router().Handle("/static/", AssetDirHandler("static", "/static/"));
  AddAdminPage(relay->Router(), config->Host);

  if (auto st = inst->events_->Init(); !st)
    return base::Fail(base::Wrap("Failed to initialize event store: ", st.error()));
  // Its first run scans the tables at once: they exist from here on.
  relay->StartExpirationManager();

  if (config->Blossom.Enabled)
    inst->blossom_->Enable(*relay, *inst->management_,
                           {.mediaDir = host.MediaDir,
                            .listCap = host.Options.queryCap,
                            .allowPrivateNetwork = host.Options.allowPrivateNetwork});
  if (config->Management.Enabled) inst->management_->Enable(*relay);
  if (config->Groups.Enabled) relay->Info.AddSupportedNIP("29");
  if (config->Push.Enabled) {
    inst->push_->Enable();
    relay->Info.PushNIP = "9a";
  }

  // The build goes on without them: the tenant still serves its members,
  // and the next build tries again.
  if (auto st = inst->management_->AllowPubkey(self); !st)
    LOG("Failed to add the relay's own key to the members of {}: {}", filename, st.error().Text());
  if (!owner.IsZero()) {
    if (auto st = inst->management_->AllowPubkey(owner); !st)
      LOG("Failed to add the owner to the members of {}: {}", filename, st.error().Text());
  }
  // Roles grant membership on every build. Taking a key out of a role does
  // not take membership away (the members list is the tenant's own and a
  // build only adds to it), so the log names the keys this build added.
  // All role keys in one change of each list: a tenant with thousands of
  // them writes one members list, not one per key.
  std::set<std::string> members;
  for (const nostr::PubKey& key : inst->management_->GetMembers()) members.insert(nostr::Hex(key));
  std::vector<nostr::PubKey> roleKeys;
  for (const auto& [name, role] : config->Roles) {
    for (const auto& hex : role.Pubkeys)
      if (auto key = nostr::PubKeyFromHex(hex)) roleKeys.push_back(*key);
  }
  if (auto st = inst->management_->AllowPubkeys(roleKeys); !st)
    LOG("Failed to add the role keys to the members of {}: {}", filename, st.error().Text());
  std::set<std::string> now;
  for (const nostr::PubKey& key : inst->management_->GetMembers()) now.insert(nostr::Hex(key));
  std::string added;
  size_t addedCount = 0;
  for (const nostr::PubKey& key : roleKeys) {
    const std::string hex = nostr::Hex(key);
    if (!now.contains(hex) || !members.insert(hex).second) continue;
    if (addedCount++ >= kLoggedRoleKeys) continue;
    if (addedCount > 1) added += ", ";
    added += hex;
  }
  if (addedCount > kLoggedRoleKeys)
    added += fmt::format(" and {} more", addedCount - kLoggedRoleKeys);
  if (addedCount > 0) {
    LOG("Added {} role {} of {} to the members list: {}", addedCount,
        addedCount == 1 ? "key" : "keys", filename, added);
    // Each added key wrote a notice: the store tidies after them now
    // (SQLite copies its log back into the file), before clients come, so
    // that their first commits do not share the disk with that work.
    // Not needed for correctness.
    if (auto st = inst->events_->Settle(); !st) LOG("{}", st.error().Text());
  }
  // Found by the other builds only once its hooks are in place.
  inst->builds_->Add(relay->self());
  return inst;
}

}  // namespace pylon

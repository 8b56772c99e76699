#pragma once
// The tenant configuration file: one TOML file per tenant in the
// configuration directory, loaded once per tenant build and shared read-only
// by the tenant's stores. It carries the tenant's own secret key and answers
// the role questions (owner, self, who may invite, who may manage).
//
// Thread safety: every const member may be called from any number of threads
// at once. SetName, SetDescription, SetIcon and Save serialise among
// themselves, but they change Info in place, so nothing may read Info's
// fields directly while one of them runs (the tenant copies what it needs at
// build time; a successful Save makes the watcher rebuild the tenant anyway).
//
// config.cpp loads and saves; config_read.cpp and config_write.cpp hold the
// two directions of the TOML form, config_roles.cpp the role questions.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "nostr/event.hpp"
#include "nostr/types.hpp"
// The file is saved through, and named by, these two.
#include "pylon/config/atomic_file.hpp"
#include "pylon/config/paths.hpp"

namespace pylon {

class TenantCatalog;

// One role: the keys that hold it (lowercase hex, compared as strings) and
// its two rights.
struct Role {
  std::vector<std::string> Pubkeys;
  bool CanInvite = false;
  bool CanManage = false;

  friend bool operator==(const Role&, const Role&) = default;
};

// Holders of the role with this name include every member of the relay,
// whether its list names them or not.
inline constexpr std::string_view kMemberRole = "member";

// File keys map one to one onto these fields (host, schema, secret, [info],
// [policy], [groups], [push], [management], [blossom], [roles.NAME]); absent
// keys keep the zero values below.
struct Config {
  std::string Host;
  std::string Schema;
  // The secret key as written in the file. Empty after LoadConfig, which keeps
  // the key only in parsed form; filled by DecodeConfig and by callers that
  // build a Config to write it with EncodeConfig.
  std::string Secret;

  struct InfoSection {
    std::string Name;
    std::string Icon;
    std::string Pubkey;  // the owner's key, 64 hex characters
    std::string Description;
    friend bool operator==(const InfoSection&, const InfoSection&) = default;
  } Info;

  struct PolicySection {
    bool PublicJoin = false;
    bool StripSignatures = false;
    friend bool operator==(const PolicySection&, const PolicySection&) = default;
  } Policy;

  struct GroupsSection {
    bool Enabled = false;
    bool AutoJoin = false;
    friend bool operator==(const GroupsSection&, const GroupsSection&) = default;
  } Groups;

  struct PushSection {
    bool Enabled = false;
    friend bool operator==(const PushSection&, const PushSection&) = default;
  } Push;

  struct ManagementSection {
    bool Enabled = false;
    // nullopt when the file has no methods key, so that writing the file
    // back does not add one; an empty list is written as "methods = []".
    std::optional<std::vector<std::string>> Methods;
    friend bool operator==(const ManagementSection&, const ManagementSection&) = default;
  } Management;

  struct BlossomSection {
    bool Enabled = false;
    friend bool operator==(const BlossomSection&, const BlossomSection&) = default;
  } Blossom;

  std::map<std::string, Role> Roles;

  // Keys of the decoded text that the layout does not have, as KeyPath
  // forms ("polcy", "policy.enabeld"), table by table. They are
  // ignored and never written back; the loader and the administrative API
  // name them in the log, since a misspelt key is otherwise silently off.
  std::vector<std::string> UnknownKeys;

  // Writes the whole configuration back to the file it was loaded from, the
  // secret in its 64-character form, replacing the file atomically (see
  // WriteFileAtomically). Errors: "Failed to open config file %s: %w" (the
  // temporary file cannot be created), "Failed to encode config file %s: %w",
  // "Failed to write config file %s: %w" (writing, syncing or renaming); on
  // any error the file is left as it was.
  base::Status Save();

  // Set one Info field and Save; the result is Save's.
  base::Status SetName(std::string name);
  base::Status SetDescription(std::string description);
  base::Status SetIcon(std::string icon);

  // Signs the event with the tenant's secret key (sets pubkey, id and sig).
  base::Status Sign(nostr::Event& event) const;

  // The public key of the tenant's secret key: the relay's own identity.
  const nostr::PubKey& GetSelf() const { return self_; }
  bool IsSelf(const nostr::PubKey& pubkey) const { return pubkey == self_; }

  // Info.Pubkey decoded; ZeroPK when it is not 64 hex characters, in which
  // case IsOwner is false for every key.
  nostr::PubKey GetOwner() const;
  bool IsOwner(const nostr::PubKey& pubkey) const;

  // The roles whose Pubkeys list the key's lowercase hex form.
  std::vector<Role> GetAssignedRoles(const nostr::PubKey& pubkey) const;
  // The same plus the "member" role when there is one: the key is taken to
  // be a member, so callers ask only about members. Order is not defined.
  std::vector<Role> GetAllRoles(const nostr::PubKey& pubkey) const;

  // Owner, self, or one of GetAllRoles(pubkey) has the right. Like
  // GetAllRoles these treat the key as a member.
  bool CanInvite(const nostr::PubKey& pubkey) const;
  bool CanManage(const nostr::PubKey& pubkey) const;

  // The file's path: the configuration directory joined with the file name;
  // for a file of the tenant catalog, its name there.
  const std::string& Path() const { return path_; }
  // The catalog the file was read from; null for a file of the folder.
  TenantCatalog* Catalog() const { return catalog_; }

 private:
  friend base::Result<Config> validated(base::Result<Config> c, std::string path,
                                        TenantCatalog* catalog);

  template <class Pred>
  bool hasRight(const nostr::PubKey& pubkey, Pred pred) const;
  base::Status setInfo(std::string InfoSection::*field, std::string value);
  base::Status saveLocked();

  std::string path_;
  TenantCatalog* catalog_ = nullptr;
  nostr::SecretKey secret_;
  nostr::PubKey self_;
  // Shared by copies of one loaded Config, so that Set... and Save through
  // any copy are serialised.
  std::shared_ptr<std::mutex> writeMu_ = std::make_shared<std::mutex>();
};

// Loads and validates <dir>/<filename>: "Failed to parse config file %s: %w"
// (path, reader or TOML error), "host is required", "schema is required",
// then the secret-key parser's error unchanged. The errors never contain the
// secret. On success Secret is empty and the key is parsed.
base::Result<Config> LoadConfig(std::string_view dir, std::string_view filename);
// The same for the text of the file `name` of `catalog`, which Save and
// EditTenantFile then write to.
base::Result<Config> LoadCatalogConfig(std::string_view text, std::string_view name,
                                       TenantCatalog* catalog);

// Decodes TOML text into a Config with every field as written, Secret
// included, without validating anything. Keys outside the layout are
// ignored; a known key of the wrong TOML type is an error.
base::Result<Config> DecodeConfig(std::string_view text);
// Reads and decodes one file; errors are the reader's or DecodeConfig's.
base::Result<Config> DecodeConfigFile(const std::string& path);

// One segment of a key path as the log shows it: as written when it is
// letters, digits, "_" and "-", else in double quotes with escapes, so that
// no key can break a log line. Paths join segments with ".".
std::string KeySegment(std::string_view key);
std::string KeyPath(std::string_view parent, std::string_view key);
// A list of key paths for one log line: comma-separated, the first 16, then
// "and N more".
std::string DescribeKeys(const std::vector<std::string>& paths);

// The lock of one configuration file, by path. Every writer of a tenant file
// (Save, EditConfigFile, the administrative API) holds it across its whole
// read-modify-write, so two writers never lose each other's change. Hold no
// other file's lock with it.
std::unique_lock<std::mutex> LockConfigFile(std::string_view path);

// Reads the file at `path` as it is now (every field, the secret as
// written), applies `edit` and replaces the file atomically, all under the
// file's lock. Errors: "Failed to parse config file %s: %w", then Save's.
base::Status EditConfigFile(const std::string& path, const std::function<void(Config&)>& edit);
// EditConfigFile on the file `config` was loaded from, or EditCatalogFile
// when that is a file of the catalog.
base::Status EditTenantFile(const Config& config, const std::function<void(Config&)>& edit);

// The file form of `config`, with the Secret field as the secret (in its
// 64-character lowercase form when it parses as a key, else as it is): top-level
// keys, then [info], [policy], [groups], [push], [management], [blossom] and
// one [roles.NAME] table per role in name order, nested lines indented by two
// spaces per level. Fails when a string is not valid UTF-8 (TOML cannot hold
// it).
base::Result<std::string> EncodeConfig(const Config& config);
// The same with `secret` written in place of the Secret field.
base::Result<std::string> EncodeConfig(const Config& config, std::string_view secret);

}  // namespace pylon

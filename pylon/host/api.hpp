#pragma once
// The administrative API: operators on a whitelist create, replace, patch
// and delete tenants over HTTP on a host of its own. It never touches a
// running tenant: every operation writes or removes one file in the
// configuration folder (<id>.toml) and the watcher loads, reloads or unloads
// the tenant from there.
//
//   POST   /relay/{id}   a full configuration          201 "relay created successfully"
//   PUT    /relay/{id}   a full replacement            200 "relay updated successfully"
//   PATCH  /relay/{id}   a JSON merge into the file    200 "relay patched successfully"
//   DELETE /relay/{id}                                 200 "relay deleted successfully"
//
// Every request carries a NIP-98 auth event signed by a whitelisted key;
// every answer is {"error": text} or {"message": text} and a line feed. An
// id that cannot name a file (characters other than letters, digits, "-",
// "_" and ".", a leading ".", more than 242 characters) gets 400 "invalid
// relay id: ..." whatever the method.
// Each change made is logged with its signer, the id and what changed
// (the host of a new configuration, the paths a patch set; never a value
// that could be the secret), and keys of a body that the configuration does
// not have are logged as ignored.
//
// In a cluster the files are those of the tenant catalog (catalog.hpp):
// the answers are the same, the uniqueness of hosts and schemas is checked
// by the catalog across every node, and a change that loses a race with
// another node's write of the same file (read again a few times) gets
// 409 "relay was changed by another writer; try again".
//
// Thread safety: ServeHTTP may run on many threads at once. Changes are
// made one at a time (one lock for all of them, so the uniqueness check and
// the write it allows are one step), and each holds the file's lock
// (LockConfigFile) against the management RPC's edits of the same file.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpd/http.hpp"
#include "nostr/types.hpp"
#include "pylon/config/catalog.hpp"
#include "pylon/config/config.hpp"

namespace pylon {

// Request bodies larger than this are refused with 400.
inline constexpr size_t kAPIMaxBody = 1 << 20;

class APIHandler final : public httpd::Handler {
 public:
  // `whitelist` is split at ","; each piece, trimmed of blanks, is one key
  // (compared as written with the signer's lowercase hex).
  // With `catalog` set, the files are its own and configDir is not used.
  APIHandler(std::string_view whitelist, std::string configDir, TenantCatalog* catalog = nullptr);

  void ServeHTTP(httpd::Request& req, httpd::Response& res) override;
  // Room for one byte over kAPIMaxBody and more, so that an over-long body
  // reaches the handler and gets its 400 rather than the server's 413.
  size_t BodyLimit(const httpd::Request&) const override { return 2 * kAPIMaxBody; }

  const std::set<std::string, std::less<>>& whitelist() const { return whitelist_; }

  // The signer of the request's NIP-98 header, or the text of the first
  // failed check.
  base::Result<nostr::PubKey> authenticateNIP98(const httpd::Request& req) const;

  // Decodes and validates a full configuration from the body; its unknown
  // keys are logged as ignored, naming `what` (the method and relay).
  base::Result<Config> parseAndValidateConfig(const httpd::Request& req,
                                              std::string_view what) const;
  // Another file's schema (compared as table prefixes) or host equals this
  // one's: "schema %q is already in use", "host %q is already in use".
  base::Status checkDuplicateSchemaOrHost(const Config& config,
                                          std::string_view excludeFilename) const;
  // REQUIRES: the file's lock.
  base::Status writeConfigAsTOML(const std::string& path, const Config& config) const;

 private:
  // Each answers the request and gives back the change it made, for the
  // log ("created relay abc (host ...)"), or "" when it made none.
  std::string createRelay(httpd::Request& req, httpd::Response& res, const std::string& id);
  std::string updateRelay(httpd::Request& req, httpd::Response& res, const std::string& id);
  std::string patchRelay(httpd::Request& req, httpd::Response& res, const std::string& id);
  std::string deleteRelay(httpd::Request& req, httpd::Response& res, const std::string& id);

  // The same on the tenant catalog.
  std::string createInCatalog(httpd::Request& req, httpd::Response& res, const std::string& id);
  std::string updateInCatalog(httpd::Request& req, httpd::Response& res, const std::string& id);
  std::string patchInCatalog(httpd::Request& req, httpd::Response& res, const std::string& id);
  std::string deleteInCatalog(httpd::Request& req, httpd::Response& res, const std::string& id);

  // The stored configuration with the request's JSON merge patch applied,
  // validated; `res` is answered when it fails.
  std::optional<Config> mergePatch(const Config& stored, httpd::Request& req, httpd::Response& res,
                                   const std::string& id) const;

  std::string pathOf(const std::string& id) const;

  const std::set<std::string, std::less<>> whitelist_;
  const std::string configDir_;
  TenantCatalog* const catalog_;
  std::mutex changeMu_;  // one change at a time
};

}  // namespace pylon

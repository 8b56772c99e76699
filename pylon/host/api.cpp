#include "pylon/host/api.hpp"

#include <sys/stat.h>

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "nostr/http_auth.hpp"
#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/config/atomic_file.hpp"
#include "pylon/config/config_json.hpp"
#include "pylon/config/paths.hpp"
#include "pylon/store/slug.hpp"

namespace pylon {
namespace {

namespace http_auth = nostr::http_auth;
namespace fs = std::filesystem;

std::set<std::string, std::less<>> parseWhitelist(std::string_view text) {
  std::set<std::string, std::less<>> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = base::TrimBlanks(text.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The ops return the change they made, or this when they made none.
const std::string kNoChange;

void answer(httpd::Response& res, int status, std::string_view key, std::string_view text) {
  res.status = status;
  std::string body = "{\"";
  body += key;
  body += "\":";
  body += ConfigStringJSON(text);
  body += "}\n";
  res.body = std::move(body);
}
void fail(httpd::Response& res, int status, std::string_view text) {
  answer(res, status, "error", text);
}
// fail for an operation, which then made no change.
std::string refuse(httpd::Response& res, int status, std::string_view text) {
  fail(res, status, text);
  return kNoChange;
}
void ok(httpd::Response& res, int status, std::string_view text) {
  answer(res, status, "message", text);
}

// Go's %q: double quotes, backslash escapes for quotes, backslashes and
// unprintable bytes.
std::string goQuoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20 || b == 0x7f)
          out += fmt::format("\\x{:02x}", b);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

void logUnknownKeys(std::string_view what, const Config& c) {
  if (!c.UnknownKeys.empty())
    LOG("Ignoring unknown keys in {}: {}", what, DescribeKeys(c.UnknownKeys));
}

// An id names a file in the configuration folder: only letters, digits,
// "-", "_" and "." (not first, which would hide the file from the loader),
// so that no id reaches another folder or cuts the name short.
bool hasFileNameCharacters(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
    if (!good) return false;
  }
  return true;
}

// The longest name a folder holds is 255 bytes (Linux file systems), and the
// atomic write puts a temporary file with a longer name beside <id>.toml.
constexpr size_t kMaxFileName = 255;
constexpr size_t kMaxIDLength =
    kMaxFileName - kTemporaryNameOverhead - std::string_view(".toml").size();

// Why the id cannot name a file, or "" when it can.
std::string idProblem(std::string_view id) {
  if (!hasFileNameCharacters(id))
    return "invalid relay id: letters, digits, '-', '_' and '.' only, not starting with '.'";
  if (id.size() > kMaxIDLength)
    return fmt::format("invalid relay id: at most {} characters", kMaxIDLength);
  return "";
}

// The shared validation of a full configuration, after decoding.
base::Status validate(const Config& c) {
  if (c.Host.empty()) return base::Fail("host is required");
  if (c.Schema.empty()) return base::Fail("schema is required");
  if (c.Secret.empty()) return base::Fail("secret is required");
  if (auto sk = nostr::SecretKeyFromHex(c.Secret); !sk)
    return base::Fail(base::Wrap("invalid secret key: ", sk.error()));
  if (!c.Info.Pubkey.empty()) {
    if (auto pk = nostr::PubKeyFromHex(c.Info.Pubkey); !pk)
      return base::Fail(base::Wrap("invalid info.pubkey: ", pk.error()));
  }
  return {};
}

base::Status readBody(const httpd::Request& req) {
  if (req.body.size() > kAPIMaxBody)
    return base::Fail("failed to read body: request body too large");
  return {};
}

// 404 when nothing is at the path; 500 when it cannot be looked at.
bool existsOrAnswer(httpd::Response& res, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR)
    fail(res, 404, "relay not found");
  else
    fail(res, 500, fmt::format("failed to check config: {}", std::strerror(errno)));
  return false;
}

}  // namespace

APIHandler::APIHandler(std::string_view whitelist, std::string configDir, TenantCatalog* catalog)
    : whitelist_(parseWhitelist(whitelist)), configDir_(std::move(configDir)), catalog_(catalog) {}

std::string APIHandler::pathOf(const std::string& id) const {
  return JoinPath(configDir_, id + ".toml");
}

base::Result<nostr::PubKey> APIHandler::authenticateNIP98(const httpd::Request& req) const {
  // The proxy's scheme is trusted: the server drops forwarded fields from
  // peers that are not trusted proxies.
  const std::string scheme = req.headers.Get("X-Forwarded-Proto") == "https" ? "https" : "http";
  const std::string url = scheme + "://" + req.host + req.path;
  auto signer = http_auth::Verify({.authorization = req.headers.Get("Authorization"),
                                   .url = url,
                                   .method = req.method,
                                   .body = req.body},
                                  http_auth::kRequestRules, nostr::Now());
  if (signer) return *signer;
  const http_auth::Failure& f = signer.error();
  switch (f.check) {
    case http_auth::Check::kNoHeader:
      return base::Fail("missing authorization header");
    case http_auth::Check::kHeader:
      return base::Fail("invalid authorization header format");
    case http_auth::Check::kBase64:
      return base::Fail(base::Wrap("invalid base64 encoding: ", *f.cause));
    case http_auth::Check::kEventJSON:
      return base::Fail(base::Wrap("invalid event json: ", *f.cause));
    case http_auth::Check::kKind:
      return base::Fail(
          fmt::format("invalid event kind: expected {}, got {}", http_auth::kKindHTTPAuth, f.kind));
    case http_auth::Check::kSignature:
      return base::Fail("invalid event signature");
    case http_auth::Check::kNoURL:
    case http_auth::Check::kURL:
      return base::Fail("event missing or invalid u tag");
    case http_auth::Check::kMethod:
      return base::Fail("event missing or invalid method tag");
    case http_auth::Check::kTooOld:
      return base::Fail("auth event is too old");
    case http_auth::Check::kTooNew:
      return base::Fail("auth event is too far in the future");
    case http_auth::Check::kPayload:
      // A token that names its body is good for that body only.
      return base::Fail("event payload tag does not match the request body");
  }
  return base::Fail("invalid event signature");
}

void APIHandler::ServeHTTP(httpd::Request& req, httpd::Response& res) {
  res.headers.Set("Content-Type", "application/json");
  auto signer = authenticateNIP98(req);
  if (!signer) return fail(res, 401, signer.error().Text());
  if (!whitelist_.contains(nostr::Hex(*signer))) return fail(res, 403, "pubkey not in whitelist");

  std::string_view path = req.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  while (true) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.size() < 2 || segments[0] != "relay") return fail(res, 404, "not found");
  const std::string id(segments[1]);
  if (id.empty()) return fail(res, 400, "relay id is required");

  using Op = std::string (APIHandler::*)(httpd::Request&, httpd::Response&, const std::string&);
  Op op = nullptr;
  const bool inCatalog = catalog_ != nullptr;
  if (req.method == "POST")
    op = inCatalog ? &APIHandler::createInCatalog : &APIHandler::createRelay;
  if (req.method == "PUT") op = inCatalog ? &APIHandler::updateInCatalog : &APIHandler::updateRelay;
  if (req.method == "PATCH") op = inCatalog ? &APIHandler::patchInCatalog : &APIHandler::patchRelay;
  if (req.method == "DELETE")
    op = inCatalog ? &APIHandler::deleteInCatalog : &APIHandler::deleteRelay;
  if (!op) return fail(res, 405, "method not allowed");
  if (std::string problem = idProblem(id); !problem.empty()) return fail(res, 400, problem);

  std::lock_guard change(changeMu_);
  auto fileLock = LockConfigFile(pathOf(id));
  if (std::string made = (this->*op)(req, res, id); !made.empty())
    LOG("Admin API: {} {}", nostr::Hex(*signer), made);
}

base::Result<Config> APIHandler::parseAndValidateConfig(const httpd::Request& req,
                                                        std::string_view what) const {
  if (auto st = readBody(req); !st) return base::Fail(st.error());
  auto c = ParseConfigJSON(req.body);
  if (!c) return base::Fail(base::Wrap("invalid json config: ", c.error()));
  logUnknownKeys(what, *c);
  if (auto st = validate(*c); !st) return base::Fail(st.error());
  return c;
}

base::Status APIHandler::checkDuplicateSchemaOrHost(const Config& config,
                                                    std::string_view excludeFilename) const {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(configDir_, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return base::Fail(fmt::format("failed to read config directory: {}", ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  // Schemas are compared as the table prefixes they give: two spellings of
  // one slug would share tables.
  const std::string slug = Slugify(config.Schema);
  for (const auto& entry : entries) {
    std::error_code typeEc;
    if (entry.is_directory(typeEc)) continue;
    const std::string name = entry.path().filename().string();
    if (name == excludeFilename || !name.ends_with(".toml")) continue;
    auto other = DecodeConfigFile(entry.path().string());
    if (!other) continue;
    nostr::WipeSecretText(other->Secret);
    if (Slugify(other->Schema) == slug)
      return base::Fail(fmt::format("schema {} is already in use", goQuoted(config.Schema)));
    if (other->Host == config.Host)
      return base::Fail(fmt::format("host {} is already in use", goQuoted(config.Host)));
  }
  return {};
}

base::Status APIHandler::writeConfigAsTOML(const std::string& path, const Config& config) const {
  auto text = EncodeConfig(config);
  if (!text) return base::Fail(base::Wrap("failed to encode toml: ", text.error()));
  auto st = WriteFileAtomically(path, *text);
  nostr::WipeSecretText(*text);
  if (!st) return base::Fail(base::Wrap("failed to write file: ", st.error()));
  return {};
}

std::string APIHandler::createRelay(httpd::Request& req, httpd::Response& res,
                                    const std::string& id) {
  const std::string path = pathOf(id);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return refuse(res, 409, "relay with this id already exists");
  auto config = parseAndValidateConfig(req, "POST /relay/" + id);
  if (!config) return refuse(res, 400, config.error().Text());
  if (auto dup = checkDuplicateSchemaOrHost(*config, ""); !dup)
    return refuse(res, 409, dup.error().Text());
  auto written = writeConfigAsTOML(path, *config);
  nostr::WipeSecretText(config->Secret);
  if (!written) return refuse(res, 500, "failed to write config: " + written.error().Text());
  ok(res, 201, "relay created successfully");
  return fmt::format("created relay {} (host {})", id, goQuoted(config->Host));
}

std::string APIHandler::updateRelay(httpd::Request& req, httpd::Response& res,
                                    const std::string& id) {
  const std::string path = pathOf(id);
  if (!existsOrAnswer(res, path)) return kNoChange;
  auto config = parseAndValidateConfig(req, "PUT /relay/" + id);
  if (!config) return refuse(res, 400, config.error().Text());
  if (auto dup = checkDuplicateSchemaOrHost(*config, id + ".toml"); !dup)
    return refuse(res, 409, dup.error().Text());
  auto written = writeConfigAsTOML(path, *config);
  nostr::WipeSecretText(config->Secret);
  if (!written) return refuse(res, 500, "failed to write config: " + written.error().Text());
  ok(res, 200, "relay updated successfully");
  return fmt::format("replaced relay {} (host {})", id, goQuoted(config->Host));
}

std::string APIHandler::patchRelay(httpd::Request& req, httpd::Response& res,
                                   const std::string& id) {
  const std::string path = pathOf(id);
  if (!existsOrAnswer(res, path)) return kNoChange;
  auto stored = DecodeConfigFile(path);
  if (!stored) return refuse(res, 500, "failed to read existing config: " + stored.error().Text());
  auto config = mergePatch(*stored, req, res, id);
  nostr::WipeSecretText(stored->Secret);
  if (!config) return kNoChange;
  if (auto dup = checkDuplicateSchemaOrHost(*config, id + ".toml"); !dup) {
    nostr::WipeSecretText(config->Secret);
    return refuse(res, 409, dup.error().Text());
  }
  auto written = writeConfigAsTOML(path, *config);
  nostr::WipeSecretText(config->Secret);
  if (!written) return refuse(res, 500, "failed to write config: " + written.error().Text());
  ok(res, 200, "relay patched successfully");
  return fmt::format("patched relay {}: {}", id, DescribeKeys(PatchPaths(req.body)));
}

std::optional<Config> APIHandler::mergePatch(const Config& stored, httpd::Request& req,
                                             httpd::Response& res, const std::string& id) const {
  std::string storedJSON = ConfigToJSON(stored);
  if (auto st = readBody(req); !st) {
    nostr::WipeSecretText(storedJSON);
    refuse(res, 400, st.error().Text());
    return std::nullopt;
  }
  auto merged = MergeJSON(storedJSON, req.body);
  nostr::WipeSecretText(storedJSON);
  if (!merged) {
    refuse(res, 400, "invalid json: " + merged.error().Text());
    return std::nullopt;
  }
  auto config = ParseConfigJSON(*merged);
  nostr::WipeSecretText(*merged);
  if (!config) {
    refuse(res, 500, "failed to process merged config: " + config.error().Text());
    return std::nullopt;
  }
  // The stored file has known keys only: the unknown ones are the patch's.
  logUnknownKeys("PATCH /relay/" + id, *config);
  if (auto st = validate(*config); !st) {
    nostr::WipeSecretText(config->Secret);
    refuse(res, 400, st.error().Text());
    return std::nullopt;
  }
  return std::move(*config);
}

std::string APIHandler::deleteRelay(httpd::Request&, httpd::Response& res, const std::string& id) {
  const std::string path = pathOf(id);
  if (!existsOrAnswer(res, path)) return kNoChange;
  if (::unlink(path.c_str()) != 0)
    return refuse(res, 500, fmt::format("failed to delete config: {}", std::strerror(errno)));
  ok(res, 200, "relay deleted successfully");
  return fmt::format("deleted relay {}", id);
}

namespace {

// How many times a change is read and written again after another node
// wrote the same file in between.
constexpr int kCatalogAttempts = 5;
constexpr std::string_view kChangedMeanwhile = "relay was changed by another writer; try again";

// The answer to a write the catalog refused, or to a read it failed.
std::string refuseCatalog(httpd::Response& res, const base::Error& e, const Config& config) {
  if (e.Is(CatalogExists())) return refuse(res, 409, "relay with this id already exists");
  if (e.Is(CatalogNotFound())) return refuse(res, 404, "relay not found");
  if (e.Is(CatalogConflict())) return refuse(res, 409, kChangedMeanwhile);
  if (e.Is(CatalogSchemaInUse()))
    return refuse(res, 409, fmt::format("schema {} is already in use", goQuoted(config.Schema)));
  if (e.Is(CatalogHostInUse()))
    return refuse(res, 409, fmt::format("host {} is already in use", goQuoted(config.Host)));
  return refuse(res, 500, "failed to write config: " + e.Text());
}

// The file's text for the catalog, the secret as given.
base::Result<std::string> catalogText(const Config& config) {
  auto text = EncodeConfig(config);
  if (!text) return base::Fail(base::Wrap("failed to encode toml: ", text.error()));
  return text;
}

}  // namespace

std::string APIHandler::createInCatalog(httpd::Request& req, httpd::Response& res,
                                        const std::string& id) {
  const std::string name = id + ".toml";
  auto existing = catalog_->Get(name);
  if (!existing) return refuse(res, 500, "failed to check config: " + existing.error().Text());
  if (*existing) return refuse(res, 409, "relay with this id already exists");
  auto config = parseAndValidateConfig(req, "POST /relay/" + id);
  if (!config) return refuse(res, 400, config.error().Text());
  auto text = catalogText(*config);
  nostr::WipeSecretText(config->Secret);
  if (!text) return refuse(res, 500, "failed to write config: " + text.error().Text());
  auto put = catalog_->Put(name, *text, kCreate);
  nostr::WipeSecretText(*text);
  if (!put) return refuseCatalog(res, put.error(), *config);
  ok(res, 201, "relay created successfully");
  return fmt::format("created relay {} (host {})", id, goQuoted(config->Host));
}

std::string APIHandler::updateInCatalog(httpd::Request& req, httpd::Response& res,
                                        const std::string& id) {
  const std::string name = id + ".toml";
  auto existing = catalog_->Get(name);
  if (!existing) return refuse(res, 500, "failed to check config: " + existing.error().Text());
  if (!*existing) return refuse(res, 404, "relay not found");
  auto config = parseAndValidateConfig(req, "PUT /relay/" + id);
  if (!config) return refuse(res, 400, config.error().Text());
  auto text = catalogText(*config);
  nostr::WipeSecretText(config->Secret);
  if (!text) return refuse(res, 500, "failed to write config: " + text.error().Text());
  // A replacement is meant to win over whatever the file holds: a lost
  // race only means writing over the newer version.
  base::Result<int64_t> put = base::Fail(CatalogConflict());
  for (int attempt = 0; attempt < kCatalogAttempts; ++attempt) {
    if (attempt > 0) {
      existing = catalog_->Get(name);
      if (!existing) break;
      if (!*existing) {
        put = base::Fail(CatalogNotFound());
        break;
      }
    }
    put = catalog_->Put(name, *text, (*existing)->version);
    if (put || !put.error().Is(CatalogConflict())) break;
  }
  nostr::WipeSecretText(*text);
  if (existing && *existing) nostr::WipeSecretText((*existing)->text);
  if (!existing) return refuse(res, 500, "failed to check config: " + existing.error().Text());
  if (!put) return refuseCatalog(res, put.error(), *config);
  ok(res, 200, "relay updated successfully");
  return fmt::format("replaced relay {} (host {})", id, goQuoted(config->Host));
}

std::string APIHandler::patchInCatalog(httpd::Request& req, httpd::Response& res,
                                       const std::string& id) {
  const std::string name = id + ".toml";
  // Each attempt merges the patch into the file as it is then, so that a
  // change another node made in between is kept.
  for (int attempt = 0; attempt < kCatalogAttempts; ++attempt) {
    auto existing = catalog_->Get(name);
    if (!existing) return refuse(res, 500, "failed to check config: " + existing.error().Text());
    if (!*existing) return refuse(res, 404, "relay not found");
    auto stored = DecodeConfig((*existing)->text);
    nostr::WipeSecretText((*existing)->text);
    if (!stored)
      return refuse(res, 500, "failed to read existing config: " + stored.error().Text());
    auto config = mergePatch(*stored, req, res, id);
    nostr::WipeSecretText(stored->Secret);
    if (!config) return kNoChange;
    auto text = catalogText(*config);
    nostr::WipeSecretText(config->Secret);
    if (!text) return refuse(res, 500, "failed to write config: " + text.error().Text());
    auto put = catalog_->Put(name, *text, (*existing)->version);
    nostr::WipeSecretText(*text);
    if (put) {
      ok(res, 200, "relay patched successfully");
      return fmt::format("patched relay {}: {}", id, DescribeKeys(PatchPaths(req.body)));
    }
    if (!put.error().Is(CatalogConflict())) return refuseCatalog(res, put.error(), *config);
  }
  return refuse(res, 409, kChangedMeanwhile);
}

std::string APIHandler::deleteInCatalog(httpd::Request&, httpd::Response& res,
                                        const std::string& id) {
  if (auto st = catalog_->Remove(id + ".toml"); !st) {
    if (st.error().Is(CatalogNotFound())) return refuse(res, 404, "relay not found");
    return refuse(res, 500, "failed to delete config: " + st.error().Text());
  }
  ok(res, 200, "relay deleted successfully");
  return fmt::format("deleted relay {}", id);
}

}  // namespace pylon

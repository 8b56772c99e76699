#include "pylon/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <toml++/toml.h>

#include "base/utf8.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "pylon/env.hpp"

namespace pylon {
namespace {

// Buffers that held the secret key in text form are wiped before release.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string sysError(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// ---- reading ---------------------------------------------------------------

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError(fmt::format("open {}", path), errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      wipe(data);
      return base::Fail(sysError(fmt::format("read {}", path), err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  return data;
}

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

base::Error typeError(const toml::node& node, std::string_view key, std::string_view want) {
  // Names the key and the types only: a value may be the secret.
  return base::Error(fmt::format("line {}: {} should be a {}, found {}", node.source().begin.line,
                                 key, want, typeName(node.type())));
}

std::string keyPath(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

base::Status readString(const toml::table& t, std::string_view parent, std::string_view key,
                        std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* v = n->as_string();
  if (v == nullptr) return base::Fail(typeError(*n, keyPath(parent, key), "string"));
  out = v->get();
  return {};
}

base::Status readBool(const toml::table& t, std::string_view parent, std::string_view key,
                      bool& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* v = n->as_boolean();
  if (v == nullptr) return base::Fail(typeError(*n, keyPath(parent, key), "boolean"));
  out = v->get();
  return {};
}

base::Result<std::optional<std::vector<std::string>>> readStrings(const toml::table& t,
                                                                  std::string_view parent,
                                                                  std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::optional<std::vector<std::string>>();
  std::string path = keyPath(parent, key);
  const toml::array* arr = n->as_array();
  if (arr == nullptr) return base::Fail(typeError(*n, path, "array"));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    const toml::node& el = *arr->get(i);
    const auto* v = el.as_string();
    if (v == nullptr) return base::Fail(typeError(el, fmt::format("{}[{}]", path, i), "string"));
    out.push_back(v->get());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// The named sub-table, nullptr when absent; an error when it is not a table.
base::Result<const toml::table*> readTable(const toml::table& t, std::string_view parent,
                                           std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return static_cast<const toml::table*>(nullptr);
  const toml::table* sub = n->as_table();
  if (sub == nullptr) return base::Fail(typeError(*n, keyPath(parent, key), "table"));
  return sub;
}

// Returns a failed step's error from decodeInto.
#define PYLON_TRY(expr)                                          \
  do {                                                           \
    if (auto st_ = (expr); !st_) return base::Fail(st_.error()); \
  } while (0)

base::Status decodeInto(const toml::table& root, Config& c) {
  PYLON_TRY(readString(root, "", "host", c.Host));
  PYLON_TRY(readString(root, "", "schema", c.Schema));
  PYLON_TRY(readString(root, "", "secret", c.Secret));

  auto info = readTable(root, "", "info");
  if (!info) return base::Fail(info.error());
  if (const toml::table* t = *info) {
    PYLON_TRY(readString(*t, "info", "name", c.Info.Name));
    PYLON_TRY(readString(*t, "info", "icon", c.Info.Icon));
    PYLON_TRY(readString(*t, "info", "pubkey", c.Info.Pubkey));
    PYLON_TRY(readString(*t, "info", "description", c.Info.Description));
  }

  auto policy = readTable(root, "", "policy");
  if (!policy) return base::Fail(policy.error());
  if (const toml::table* t = *policy) {
    PYLON_TRY(readBool(*t, "policy", "public_join", c.Policy.PublicJoin));
    PYLON_TRY(readBool(*t, "policy", "strip_signatures", c.Policy.StripSignatures));
  }

  auto groups = readTable(root, "", "groups");
  if (!groups) return base::Fail(groups.error());
  if (const toml::table* t = *groups) {
    PYLON_TRY(readBool(*t, "groups", "enabled", c.Groups.Enabled));
    PYLON_TRY(readBool(*t, "groups", "auto_join", c.Groups.AutoJoin));
  }

  auto push = readTable(root, "", "push");
  if (!push) return base::Fail(push.error());
  if (const toml::table* t = *push) PYLON_TRY(readBool(*t, "push", "enabled", c.Push.Enabled));

  auto management = readTable(root, "", "management");
  if (!management) return base::Fail(management.error());
  if (const toml::table* t = *management) {
    PYLON_TRY(readBool(*t, "management", "enabled", c.Management.Enabled));
    auto methods = readStrings(*t, "management", "methods");
    if (!methods) return base::Fail(methods.error());
    c.Management.Methods = std::move(*methods);
  }

  auto blossom = readTable(root, "", "blossom");
  if (!blossom) return base::Fail(blossom.error());
  if (const toml::table* t = *blossom)
    PYLON_TRY(readBool(*t, "blossom", "enabled", c.Blossom.Enabled));

  auto roles = readTable(root, "", "roles");
  if (!roles) return base::Fail(roles.error());
  if (const toml::table* t = *roles) {
    for (const auto& [name, node] : *t) {
      std::string path = keyPath("roles", name.str());
      const toml::table* rt = node.as_table();
      if (rt == nullptr) return base::Fail(typeError(node, path, "table"));
      Role role;
      auto pubkeys = readStrings(*rt, path, "pubkeys");
      if (!pubkeys) return base::Fail(pubkeys.error());
      if (*pubkeys) role.Pubkeys = std::move(**pubkeys);
      PYLON_TRY(readBool(*rt, path, "can_invite", role.CanInvite));
      PYLON_TRY(readBool(*rt, path, "can_manage", role.CanManage));
      c.Roles.insert_or_assign(std::string(name.str()), std::move(role));
    }
  }
  return {};
}

#undef PYLON_TRY

// ---- writing ---------------------------------------------------------------

// TOML text in memory. Lines at nesting depth d are indented by 2*d spaces.
class TomlWriter {
 public:
  const std::string& Text() const { return out_; }
  std::string& Text() { return out_; }
  bool Ok() const { return ok_; }
  const std::string& BadKey() const { return badKey_; }

  void Table(std::initializer_list<std::string_view> key) {
    if (key.size() == 1 && !out_.empty()) out_ += '\n';  // blank line before top-level tables
    indent(key.size() - 1);
    out_ += '[';
    bool first = true;
    for (std::string_view part : key) {
      if (!first) out_ += '.';
      first = false;
      writeKey(part);
    }
    out_ += "]\n";
  }

  void String(size_t depth, std::string_view key, std::string_view value) {
    begin(depth, key);
    quoted(value, key);
    out_ += '\n';
  }

  void Bool(size_t depth, std::string_view key, bool value) {
    begin(depth, key);
    out_ += value ? "true" : "false";
    out_ += '\n';
  }

  void Strings(size_t depth, std::string_view key, const std::vector<std::string>& values) {
    begin(depth, key);
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ", ";
      quoted(values[i], key);
    }
    out_ += "]\n";
  }

 private:
  void indent(size_t depth) { out_.append(2 * depth, ' '); }

  void begin(size_t depth, std::string_view key) {
    indent(depth);
    writeKey(key);
    out_ += " = ";
  }

  void writeKey(std::string_view key) {
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
             ch == '_' || ch == '-';
    });
    if (bare)
      out_ += key;
    else
      quoted(key, key);
  }

  // A TOML basic string: quote and backslash escaped, control characters as
  // their short escapes or \uXXXX.
  void quoted(std::string_view s, std::string_view key) {
    if (!base::ValidUTF8(s)) {
      if (ok_) badKey_ = std::string(key);
      ok_ = false;
    }
    out_ += '"';
    for (char ch : s) {
      auto b = static_cast<unsigned char>(ch);
      switch (ch) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (b < 0x20 || b == 0x7F)
            out_ += fmt::format("\\u{:04x}", b);
          else
            out_ += ch;
      }
    }
    out_ += '"';
  }

  std::string out_;
  bool ok_ = true;
  std::string badKey_;
};

base::Result<std::string> encode(const Config& c, std::string_view secret) {
  TomlWriter w;
  w.String(0, "host", c.Host);
  w.String(0, "schema", c.Schema);
  w.String(0, "secret", secret);

  w.Table({"info"});
  w.String(1, "name", c.Info.Name);
  w.String(1, "icon", c.Info.Icon);
  w.String(1, "pubkey", c.Info.Pubkey);
  w.String(1, "description", c.Info.Description);

  w.Table({"policy"});
  w.Bool(1, "public_join", c.Policy.PublicJoin);
  w.Bool(1, "strip_signatures", c.Policy.StripSignatures);

  w.Table({"groups"});
  w.Bool(1, "enabled", c.Groups.Enabled);
  w.Bool(1, "auto_join", c.Groups.AutoJoin);

  w.Table({"push"});
  w.Bool(1, "enabled", c.Push.Enabled);

  w.Table({"management"});
  w.Bool(1, "enabled", c.Management.Enabled);
  if (c.Management.Methods) w.Strings(1, "methods", *c.Management.Methods);

  w.Table({"blossom"});
  w.Bool(1, "enabled", c.Blossom.Enabled);

  if (!c.Roles.empty()) {
    w.Table({"roles"});
    for (const auto& [name, role] : c.Roles) {
      w.Table({"roles", name});
      // An empty list reads back the same as an absent one, so it is left out.
      if (!role.Pubkeys.empty()) w.Strings(2, "pubkeys", role.Pubkeys);
      w.Bool(2, "can_invite", role.CanInvite);
      w.Bool(2, "can_manage", role.CanManage);
    }
  }

  if (!w.Ok()) {
    wipe(w.Text());
    return base::Fail(fmt::format("a value of key {} is not valid UTF-8", w.BadKey()));
  }
  return std::move(w.Text());
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return std::string(rooted ? "/" : ".");
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

// ---- Config ----------------------------------------------------------------

base::Result<Config> DecodeConfig(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text, std::string_view());
  } catch (const toml::parse_error& e) {
    return base::Fail(fmt::format("line {}, column {}: {}", e.source().begin.line,
                                  e.source().begin.column, e.description()));
  }
  Config c;
  auto st = decodeInto(root, c);
  if (auto* secret = root["secret"].as_string()) wipe(secret->get());
  if (!st) return base::Fail(st.error());
  return c;
}

base::Result<Config> DecodeConfigFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return base::Fail(text.error());
  auto c = DecodeConfig(*text);
  wipe(*text);
  return c;
}

base::Result<Config> LoadConfig(std::string_view dir, std::string_view filename) {
  std::string path = JoinPath(dir, filename);
  auto c = DecodeConfigFile(path);
  if (!c) return base::Fail(base::Wrap(fmt::format("Failed to parse config file {}: ", path), c.error()));
  if (c->Host.empty()) return base::Fail("host is required");
  if (c->Schema.empty()) return base::Fail("schema is required");
  auto key = nostr::SecretKeyFromHex(c->Secret);
  wipe(c->Secret);
  if (!key) return base::Fail(key.error());
  c->path_ = std::move(path);
  c->secret_ = *key;
  c->self_ = nostr::GetPublicKey(*key);
  return c;
}

base::Result<Config> LoadConfig(std::string_view filename) {
  return LoadConfig(Env("CONFIG"), filename);
}

base::Result<std::string> EncodeConfig(const Config& config) {
  return encode(config, config.Secret);
}

base::Status Config::Save() {
  std::lock_guard lock(*writeMu_);
  return saveLocked();
}

base::Status Config::saveLocked() {
  auto writer = AtomicFileWriter::Create(path_);
  if (!writer)
    return base::Fail(base::Wrap(fmt::format("Failed to open config file {}: ", path_), writer.error()));
  std::string secretHex = nostr::Hex(secret_);
  auto text = encode(*this, secretHex);
  wipe(secretHex);
  if (!text)
    return base::Fail(base::Wrap(fmt::format("Failed to encode config file {}: ", path_), text.error()));
  auto st = writer->Commit(*text);
  wipe(*text);
  if (!st)
    return base::Fail(base::Wrap(fmt::format("Failed to write config file {}: ", path_), st.error()));
  return {};
}

base::Status Config::setInfo(std::string InfoSection::*field, std::string value) {
  std::lock_guard lock(*writeMu_);
  Info.*field = std::move(value);
  return saveLocked();
}

base::Status Config::SetName(std::string name) { return setInfo(&InfoSection::Name, std::move(name)); }
base::Status Config::SetDescription(std::string description) {
  return setInfo(&InfoSection::Description, std::move(description));
}
base::Status Config::SetIcon(std::string icon) { return setInfo(&InfoSection::Icon, std::move(icon)); }

base::Status Config::Sign(nostr::Event& event) const { return nostr::Sign(event, secret_); }

nostr::PubKey Config::GetOwner() const {
  nostr::PubKey pk;
  if (Info.Pubkey.size() != 64 || nostr::HexDecodeInto(Info.Pubkey, pk.bytes) != pk.size())
    return nostr::ZeroPK;
  return pk;
}

bool Config::IsOwner(const nostr::PubKey& pubkey) const {
  nostr::PubKey owner = GetOwner();
  return owner != nostr::ZeroPK && pubkey == owner;
}

namespace {
bool listed(const Role& role, std::string_view hex) {
  return std::find(role.Pubkeys.begin(), role.Pubkeys.end(), hex) != role.Pubkeys.end();
}
}  // namespace

std::vector<Role> Config::GetAssignedRoles(const nostr::PubKey& pubkey) const {
  std::string hex = nostr::Hex(pubkey);
  std::vector<Role> out;
  for (const auto& [name, role] : Roles)
    if (listed(role, hex)) out.push_back(role);
  return out;
}

std::vector<Role> Config::GetAllRoles(const nostr::PubKey& pubkey) const {
  std::string hex = nostr::Hex(pubkey);
  std::vector<Role> out;
  for (const auto& [name, role] : Roles)
    if (name == kMemberRole || listed(role, hex)) out.push_back(role);
  return out;
}

template <class Pred>
bool Config::hasRight(const nostr::PubKey& pubkey, Pred pred) const {
  if (IsOwner(pubkey) || IsSelf(pubkey)) return true;
  std::string hex = nostr::Hex(pubkey);
  for (const auto& [name, role] : Roles)
    if (pred(role) && (name == kMemberRole || listed(role, hex))) return true;
  return false;
}

bool Config::CanInvite(const nostr::PubKey& pubkey) const {
  return hasRight(pubkey, [](const Role& r) { return r.CanInvite; });
}

bool Config::CanManage(const nostr::PubKey& pubkey) const {
  return hasRight(pubkey, [](const Role& r) { return r.CanManage; });
}

// ---- atomic replacement ----------------------------------------------------

base::Result<AtomicFileWriter> AtomicFileWriter::Create(std::string path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = fmt::format("{}.{}.XXXXXX", dir, base);
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("create temporary file", errno));
  // mkostemp already uses 0600 less the umask; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return base::Fail(sysError("create temporary file", err));
  }
  return AtomicFileWriter(std::move(path), std::move(temp), fd);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)), tempPath_(std::move(other.tempPath_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.tempPath_.clear();
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

base::Status AtomicFileWriter::Commit(std::string_view contents) {
  if (fd_ < 0) return base::Fail("write: file already committed");
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("write", errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) return base::Fail(sysError("sync", errno));
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return base::Fail(sysError("write", errno));
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) return base::Fail(sysError("rename", errno));
  tempPath_.clear();
  // Make the rename itself durable; a folder that cannot be synced still has
  // the new file in place, so this is best effort.
  size_t slash = path_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Status WriteFileAtomically(std::string path, std::string_view contents) {
  auto writer = AtomicFileWriter::Create(std::move(path));
  if (!writer) return base::Fail(writer.error());
  return writer->Commit(contents);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  return cleanPath(fmt::format("{}/{}", dir, name));
}

}  // namespace pylon

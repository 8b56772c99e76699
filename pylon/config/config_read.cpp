#include "pylon/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <toml++/toml.h>

#include "nostr/keys.hpp"

namespace pylon {
namespace {

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError(fmt::format("open {}", path), errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      nostr::WipeSecretText(data);
      return base::Fail(base::SystemError(fmt::format("read {}", path), err));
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
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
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

// Notes the keys of `t` that are not in `known`, below `parent` (a path in
// KeyPath form).
void noteUnknown(const toml::table& t, const std::string& parent,
                 std::initializer_list<std::string_view> known, std::vector<std::string>& out) {
  for (const auto& [key, node] : t) {
    if (std::find(known.begin(), known.end(), key.str()) == known.end())
      out.push_back(KeyPath(parent, key.str()));
  }
}

// Returns a failed step's error from decodeInto.
#define PYLON_TRY(expr)                                          \
  do {                                                           \
    if (auto st_ = (expr); !st_) return base::Fail(st_.error()); \
  } while (0)

base::Status decodeInto(const toml::table& root, Config& c) {
  noteUnknown(root, "",
              {"host", "schema", "secret", "info", "policy", "groups", "push", "management",
               "blossom", "roles"},
              c.UnknownKeys);
  PYLON_TRY(readString(root, "", "host", c.Host));
  PYLON_TRY(readString(root, "", "schema", c.Schema));
  PYLON_TRY(readString(root, "", "secret", c.Secret));

  auto info = readTable(root, "", "info");
  if (!info) return base::Fail(info.error());
  if (const toml::table* t = *info) {
    noteUnknown(*t, "info", {"name", "icon", "pubkey", "description"}, c.UnknownKeys);
    PYLON_TRY(readString(*t, "info", "name", c.Info.Name));
    PYLON_TRY(readString(*t, "info", "icon", c.Info.Icon));
    PYLON_TRY(readString(*t, "info", "pubkey", c.Info.Pubkey));
    PYLON_TRY(readString(*t, "info", "description", c.Info.Description));
  }

  auto policy = readTable(root, "", "policy");
  if (!policy) return base::Fail(policy.error());
  if (const toml::table* t = *policy) {
    noteUnknown(*t, "policy", {"public_join", "strip_signatures"}, c.UnknownKeys);
    PYLON_TRY(readBool(*t, "policy", "public_join", c.Policy.PublicJoin));
    PYLON_TRY(readBool(*t, "policy", "strip_signatures", c.Policy.StripSignatures));
  }

  auto groups = readTable(root, "", "groups");
  if (!groups) return base::Fail(groups.error());
  if (const toml::table* t = *groups) {
    noteUnknown(*t, "groups", {"enabled", "auto_join"}, c.UnknownKeys);
    PYLON_TRY(readBool(*t, "groups", "enabled", c.Groups.Enabled));
    PYLON_TRY(readBool(*t, "groups", "auto_join", c.Groups.AutoJoin));
  }

  auto push = readTable(root, "", "push");
  if (!push) return base::Fail(push.error());
  if (const toml::table* t = *push) {
    noteUnknown(*t, "push", {"enabled"}, c.UnknownKeys);
    PYLON_TRY(readBool(*t, "push", "enabled", c.Push.Enabled));
  }

  auto management = readTable(root, "", "management");
  if (!management) return base::Fail(management.error());
  if (const toml::table* t = *management) {
    noteUnknown(*t, "management", {"enabled", "methods"}, c.UnknownKeys);
    PYLON_TRY(readBool(*t, "management", "enabled", c.Management.Enabled));
    auto methods = readStrings(*t, "management", "methods");
    if (!methods) return base::Fail(methods.error());
    c.Management.Methods = std::move(*methods);
  }

  auto blossom = readTable(root, "", "blossom");
  if (!blossom) return base::Fail(blossom.error());
  if (const toml::table* t = *blossom) {
    noteUnknown(*t, "blossom", {"enabled"}, c.UnknownKeys);
    PYLON_TRY(readBool(*t, "blossom", "enabled", c.Blossom.Enabled));
  }

  auto roles = readTable(root, "", "roles");
  if (!roles) return base::Fail(roles.error());
  if (const toml::table* t = *roles) {
    for (const auto& [name, node] : *t) {
      std::string path = keyPath("roles", name.str());
      const toml::table* rt = node.as_table();
      if (rt == nullptr) return base::Fail(typeError(node, path, "table"));
      noteUnknown(*rt, KeyPath("roles", name.str()), {"pubkeys", "can_invite", "can_manage"},
                  c.UnknownKeys);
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

}  // namespace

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
  if (auto* secret = root["secret"].as_string()) nostr::WipeSecretText(secret->get());
  if (!st) return base::Fail(st.error());
  return c;
}

base::Result<Config> DecodeConfigFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return base::Fail(text.error());
  auto c = DecodeConfig(*text);
  nostr::WipeSecretText(*text);
  return c;
}

}  // namespace pylon

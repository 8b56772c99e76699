#include "pylon/config/config_json.hpp"

#include <boost/json.hpp>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "nostr/keys.hpp"

namespace pylon {
namespace {

namespace json = boost::json;

// Reads one JSON object into a record, field by field, in the input's key
// order so that the last of several case-variants of a key wins.
class Reader {
 public:
  const std::optional<base::Error>& Error() const { return error_; }

  // Calls visit(key in lower case, value) for each member of v; null is an
  // empty object. A member that visit does not know (it returns false) is
  // noted in `unknown` under `parent`, by its key as written.
  template <class Visit>
  void Object(const json::value& v, std::string_view parent, std::vector<std::string>& unknown,
              Visit visit) {
    if (error_ || v.is_null()) return;
    if (!v.is_object()) return fail("an object", v);
    for (const auto& [key, val] : v.as_object()) {
      if (error_) return;
      if (!visit(base::ToLowerASCII(key), val)) unknown.push_back(KeyPath(parent, key));
    }
  }

  void String(const json::value& v, std::string_view field, std::string& out) {
    if (error_ || v.is_null()) return;
    if (!v.is_string()) return failField("a string", field, v);
    out = std::string(v.as_string());
  }

  void Bool(const json::value& v, std::string_view field, bool& out) {
    if (error_ || v.is_null()) return;
    if (!v.is_bool()) return failField("a boolean", field, v);
    out = v.as_bool();
  }

  void Strings(const json::value& v, std::string_view field, std::vector<std::string>& out) {
    if (error_) return;
    out.clear();
    if (v.is_null()) return;
    if (!v.is_array()) return failField("an array of strings", field, v);
    for (const auto& s : v.as_array()) {
      if (!s.is_string()) return failField("an array of strings", field, v);
      out.emplace_back(s.as_string());
    }
  }

 private:
  static std::string_view kindOf(const json::value& v) {
    switch (v.kind()) {
      case json::kind::string:
        return "string";
      case json::kind::bool_:
        return "boolean";
      case json::kind::array:
        return "array";
      case json::kind::object:
        return "object";
      case json::kind::null:
        return "null";
      default:
        return "number";
    }
  }
  void fail(std::string_view want, const json::value& v) {
    error_ = base::Error(fmt::format("expected {}, got {}", want, kindOf(v)));
  }
  void failField(std::string_view want, std::string_view field, const json::value& v) {
    error_ = base::Error(fmt::format("field {}: expected {}, got {}", field, want, kindOf(v)));
  }

  std::optional<base::Error> error_;
};

Config fromValue(const json::value& root, Reader& r) {
  Config c;
  auto& unknown = c.UnknownKeys;
  r.Object(root, "", unknown, [&](const std::string& key, const json::value& v) {
    if (key == "host") {
      r.String(v, "host", c.Host);
    } else if (key == "schema") {
      r.String(v, "schema", c.Schema);
    } else if (key == "secret") {
      r.String(v, "secret", c.Secret);
    } else if (key == "info") {
      c.Info = {};
      r.Object(v, "info", unknown, [&](const std::string& k, const json::value& x) {
        if (k == "name") {
          r.String(x, "info.name", c.Info.Name);
        } else if (k == "icon") {
          r.String(x, "info.icon", c.Info.Icon);
        } else if (k == "pubkey") {
          r.String(x, "info.pubkey", c.Info.Pubkey);
        } else if (k == "description") {
          r.String(x, "info.description", c.Info.Description);
        } else {
          return false;
        }
        return true;
      });
    } else if (key == "policy") {
      c.Policy = {};
      r.Object(v, "policy", unknown, [&](const std::string& k, const json::value& x) {
        if (k == "public_join") {
          r.Bool(x, "policy.public_join", c.Policy.PublicJoin);
        } else if (k == "strip_signatures") {
          r.Bool(x, "policy.strip_signatures", c.Policy.StripSignatures);
        } else {
          return false;
        }
        return true;
      });
    } else if (key == "groups") {
      c.Groups = {};
      r.Object(v, "groups", unknown, [&](const std::string& k, const json::value& x) {
        if (k == "enabled") {
          r.Bool(x, "groups.enabled", c.Groups.Enabled);
        } else if (k == "auto_join") {
          r.Bool(x, "groups.auto_join", c.Groups.AutoJoin);
        } else {
          return false;
        }
        return true;
      });
    } else if (key == "push") {
      c.Push = {};
      r.Object(v, "push", unknown, [&](const std::string& k, const json::value& x) {
        if (k != "enabled") return false;
        r.Bool(x, "push.enabled", c.Push.Enabled);
        return true;
      });
    } else if (key == "management") {
      c.Management = {};
      r.Object(v, "management", unknown, [&](const std::string& k, const json::value& x) {
        if (k == "enabled") {
          r.Bool(x, "management.enabled", c.Management.Enabled);
        } else if (k == "methods") {
          if (x.is_null()) {
            c.Management.Methods.reset();
          } else {
            r.Strings(x, "management.methods", c.Management.Methods.emplace());
          }
        } else {
          return false;
        }
        return true;
      });
    } else if (key == "blossom") {
      c.Blossom = {};
      r.Object(v, "blossom", unknown, [&](const std::string& k, const json::value& x) {
        if (k != "enabled") return false;
        r.Bool(x, "blossom.enabled", c.Blossom.Enabled);
        return true;
      });
    } else if (key == "roles") {
      c.Roles.clear();
      if (v.is_object()) {
        // Role names are the file's table names: kept as written.
        for (const auto& [name, rv] : v.as_object()) {
          Role role;
          const std::string field = fmt::format("roles.{}", std::string_view(name));
          r.Object(rv, KeyPath("roles", name), unknown,
                   [&](const std::string& k, const json::value& x) {
                     if (k == "pubkeys") {
                       r.Strings(x, field + ".Pubkeys", role.Pubkeys);
                     } else if (k == "caninvite") {
                       r.Bool(x, field + ".CanInvite", role.CanInvite);
                     } else if (k == "canmanage") {
                       r.Bool(x, field + ".CanManage", role.CanManage);
                     } else {
                       return false;
                     }
                     return true;
                   });
          c.Roles[std::string(name)] = std::move(role);
        }
      } else {
        r.Object(v, "roles", unknown, [](const std::string&, const json::value&) { return true; });
      }
    } else {
      return false;
    }
    return true;
  });
  return c;
}

json::object merge(const json::object& base, const json::object& patch) {
  json::object out = base;
  for (const auto& [key, value] : patch) {
    if (value.is_null()) {
      out.erase(key);
      continue;
    }
    auto it = out.find(key);
    if (value.is_object() && it != out.end() && it->value().is_object()) {
      it->value() = merge(it->value().as_object(), value.as_object());
      continue;
    }
    out[key] = value;
  }
  return out;
}

void patchPaths(const json::object& patch, const std::string& parent,
                std::vector<std::string>& out) {
  for (const auto& [key, value] : patch) {
    std::string path = KeyPath(parent, key);
    if (value.is_object() && !value.as_object().empty()) {
      patchPaths(value.as_object(), path, out);
    } else if (value.is_null()) {
      out.push_back(path + " removed");
    } else {
      out.push_back(std::move(path));
    }
  }
}

base::Result<json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail(ec.message());
  if (!v.is_object()) return base::Fail("not a JSON object");
  return std::move(v.as_object());
}

}  // namespace

base::Result<Config> ParseConfigJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail(ec.message());
  Reader r;
  Config c = fromValue(v, r);
  if (r.Error()) {
    nostr::WipeSecretText(c.Secret);
    return base::Fail(*r.Error());
  }
  return c;
}

std::string ConfigToJSON(const Config& c) {
  json::object o;
  o["host"] = c.Host;
  o["schema"] = c.Schema;
  o["secret"] = c.Secret;
  o["info"] = {{"name", c.Info.Name},
               {"icon", c.Info.Icon},
               {"pubkey", c.Info.Pubkey},
               {"description", c.Info.Description}};
  o["policy"] = {{"public_join", c.Policy.PublicJoin},
                 {"strip_signatures", c.Policy.StripSignatures}};
  o["groups"] = {{"enabled", c.Groups.Enabled}, {"auto_join", c.Groups.AutoJoin}};
  o["push"] = {{"enabled", c.Push.Enabled}};
  json::object management{{"enabled", c.Management.Enabled}};
  if (c.Management.Methods) {
    json::array methods;
    for (const auto& m : *c.Management.Methods) methods.emplace_back(m);
    management["methods"] = std::move(methods);
  } else {
    management["methods"] = nullptr;
  }
  o["management"] = std::move(management);
  o["blossom"] = {{"enabled", c.Blossom.Enabled}};
  json::object roles;
  for (const auto& [name, role] : c.Roles) {
    json::array keys;
    for (const auto& k : role.Pubkeys) keys.emplace_back(k);
    roles[name] = {
        {"Pubkeys", std::move(keys)}, {"CanInvite", role.CanInvite}, {"CanManage", role.CanManage}};
  }
  o["roles"] = std::move(roles);
  return json::serialize(o);
}

std::string ConfigStringJSON(std::string_view text) { return json::serialize(json::string(text)); }

base::Result<std::string> MergeJSON(std::string_view base, std::string_view patch) {
  auto b = parseObject(base);
  if (!b) return base::Fail(b.error());
  auto p = parseObject(patch);
  if (!p) return base::Fail(p.error());
  return json::serialize(merge(*b, *p));
}

std::vector<std::string> PatchPaths(std::string_view patch) {
  std::vector<std::string> out;
  if (auto p = parseObject(patch)) patchPaths(*p, "", out);
  return out;
}

}  // namespace pylon

/*
 * Turns a configuration into JSON text and back, and merges one JSON object into another. Parsing
 * walks the value tree with a Reader that remembers the first error and ignores later reads, so
 * the field code needs no checks of its own and the caller asks for the error once at the end.
 * Merging works on plain JSON and never builds a Config, so keys the configuration does not know
 * survive it.
 */
#include "pylon/config_json.hpp"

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
  // empty object.
  template <class Visit>
  void Object(const json::value& v, Visit visit) {
    if (error_ || v.is_null()) return;
    if (!v.is_object()) return fail("an object", v);
    for (const auto& [key, val] : v.as_object()) {
      if (error_) return;
      // Lower-casing here lets visitors compare against a single spelling: "Host" and "HOST" both
      // arrive as "host".
      visit(base::ToLowerASCII(key), val);
    }
  }

  // Null leaves `out` as it was, so {"host":"a","HOST":null} still yields "a".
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

  // Unlike String and Bool, null empties the target here, and a second list replaces the first
  // instead of adding to it.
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
      // Signed, unsigned and floating-point values are separate kinds in Boost.JSON; all of them
      // are reported as a number.
      default:
        return "number";
    }
  }
  // Messages give the kind of the value and not its content, because the value may be the secret.
  void fail(std::string_view want, const json::value& v) {
    error_ = base::Error(fmt::format("expected {}, got {}", want, kindOf(v)));
  }
  void failField(std::string_view want, std::string_view field, const json::value& v) {
    error_ = base::Error(fmt::format("field {}: expected {}, got {}", field, want, kindOf(v)));
  }

  std::optional<base::Error> error_;
};

// The result is only meaningful while r.Error() is empty: after an error the fields read so far
// are filled and the rest keep their defaults.
Config fromValue(const json::value& root, Reader& r) {
  Config c;
  r.Object(root, [&](const std::string& key, const json::value& v) {
    if (key == "host") {
      r.String(v, "host", c.Host);
    } else if (key == "schema") {
      r.String(v, "schema", c.Schema);
    } else if (key == "secret") {
      r.String(v, "secret", c.Secret);
    } else if (key == "info") {
      // Each section starts afresh when its key appears, so of two case-variants the last replaces
      // the whole section: {"info":{"name":"A"},"INFO":{"icon":"i"}} ends with an icon and no
      // name. A null section is reset too, since Object visits nothing for null.
      c.Info = {};
      r.Object(v, [&](const std::string& k, const json::value& x) {
        if (k == "name") r.String(x, "info.name", c.Info.Name);
        if (k == "icon") r.String(x, "info.icon", c.Info.Icon);
        if (k == "pubkey") r.String(x, "info.pubkey", c.Info.Pubkey);
        if (k == "description") r.String(x, "info.description", c.Info.Description);
      });
    } else if (key == "policy") {
      c.Policy = {};
      r.Object(v, [&](const std::string& k, const json::value& x) {
        if (k == "public_join") r.Bool(x, "policy.public_join", c.Policy.PublicJoin);
        if (k == "strip_signatures") r.Bool(x, "policy.strip_signatures", c.Policy.StripSignatures);
      });
    } else if (key == "groups") {
      c.Groups = {};
      r.Object(v, [&](const std::string& k, const json::value& x) {
        if (k == "enabled") r.Bool(x, "groups.enabled", c.Groups.Enabled);
        if (k == "auto_join") r.Bool(x, "groups.auto_join", c.Groups.AutoJoin);
      });
    } else if (key == "push") {
      c.Push = {};
      r.Object(v, [&](const std::string& k, const json::value& x) {
        if (k == "enabled") r.Bool(x, "push.enabled", c.Push.Enabled);
      });
    } else if (key == "management") {
      c.Management = {};
      r.Object(v, [&](const std::string& k, const json::value& x) {
        if (k == "enabled") r.Bool(x, "management.enabled", c.Management.Enabled);
        if (k == "methods") {
          // Null and an empty array differ: null gives nullopt, meaning the file has no methods
          // key, while [] gives a list that is present and empty.
          if (x.is_null()) {
            c.Management.Methods.reset();
          } else {
            r.Strings(x, "management.methods", c.Management.Methods.emplace());
          }
        }
      });
    } else if (key == "blossom") {
      c.Blossom = {};
      r.Object(v, [&](const std::string& k, const json::value& x) {
        if (k == "enabled") r.Bool(x, "blossom.enabled", c.Blossom.Enabled);
      });
    } else if (key == "roles") {
      c.Roles.clear();
      // Walked directly and not through Object, which would lower-case the names: "Admin" and
      // "admin" are two roles.
      if (v.is_object()) {
        // Role names are the file's table names: kept as written.
        for (const auto& [name, rv] : v.as_object()) {
          Role role;
          const std::string field = fmt::format("roles.{}", std::string_view(name));
          r.Object(rv, [&](const std::string& k, const json::value& x) {
            // Object has already lower-cased the key, so "CanInvite" is matched as "caninvite".
            // The error text keeps the mixed-case spelling, as in "roles.admin.CanInvite".
            if (k == "pubkeys") r.Strings(x, field + ".Pubkeys", role.Pubkeys);
            if (k == "caninvite") r.Bool(x, field + ".CanInvite", role.CanInvite);
            if (k == "canmanage") r.Bool(x, field + ".CanManage", role.CanManage);
          });
          c.Roles[std::string(name)] = std::move(role);
        }
      } else {
        // Called for its type check alone: null passes and leaves no roles, while an array fails
        // with "expected an object, got array".
        r.Object(v, [](const std::string&, const json::value&) {});
      }
    }
  });
  return c;
}

// Works on a copy of base and recurses where both sides hold objects. Base {"a":{"x":1,"y":2}}
// with patch {"a":{"x":null,"z":3}} gives {"a":{"y":2,"z":3}}.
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
    // Arrays and scalars replace the old value whole. So does an object that meets no object in
    // base; it is stored as it stands, including any nulls inside it.
    out[key] = value;
  }
  return out;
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
    // The secret may have been read before the error turned up, as in {"secret":"...","host":5},
    // so it is wiped before the Config is dropped.
    nostr::WipeSecretText(c.Secret);
    return base::Fail(*r.Error());
  }
  return c;
}

// Writes the Secret field as it stands: empty for a Config from LoadConfig, the key in clear for
// one from DecodeConfig. The text then needs the same care as the key.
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
    // An explicit null is what ParseConfigJSON reads back as "no methods key", so the difference
    // from an empty list survives the round trip.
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

// Adds the quotes and escapes what JSON requires: a"b becomes "a\"b".
std::string ConfigStringJSON(std::string_view text) { return json::serialize(json::string(text)); }

// Base is parsed first, so when both texts are bad the error is about base.
base::Result<std::string> MergeJSON(std::string_view base, std::string_view patch) {
  auto b = parseObject(base);
  if (!b) return base::Fail(b.error());
  auto p = parseObject(patch);
  if (!p) return base::Fail(p.error());
  return json::serialize(merge(*b, *p));
}

}  // namespace pylon

#include "pylon/config/config.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "nostr/keys.hpp"

namespace pylon {
namespace {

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
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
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

}  // namespace

base::Result<std::string> EncodeConfig(const Config& c, std::string_view secret) {
  TomlWriter w;
  w.String(0, "host", c.Host);
  w.String(0, "schema", c.Schema);
  // Every written file holds the key in its 64-character form, whatever the
  // text it came from; a text that is no key is kept for the loader to
  // refuse.
  if (auto key = nostr::SecretKeyFromHex(secret)) {
    std::string full = nostr::Hex(*key);
    w.String(0, "secret", full);
    nostr::WipeSecretText(full);
  } else {
    w.String(0, "secret", secret);
  }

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
    nostr::WipeSecretText(w.Text());
    return base::Fail(fmt::format("a value of key {} is not valid UTF-8", w.BadKey()));
  }
  return std::move(w.Text());
}

base::Result<std::string> EncodeConfig(const Config& config) {
  return EncodeConfig(config, config.Secret);
}

}  // namespace pylon

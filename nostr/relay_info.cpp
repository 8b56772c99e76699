#include "nostr/relay_info.hpp"

#include <algorithm>

#include "nostr/html_escape.hpp"
#include "nostr/json.hpp"
#include "nostr/keys.hpp"

namespace nostr {
namespace {

// Digits only, without a leading zero ("07" would not be valid JSON), and short
// enough for any reader's integer.
bool isJSONInteger(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes `"key":` with a comma before every key but the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void Key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_.append("\":");
  }
  void String(std::string_view k, std::string_view v) {
    Key(k);
    AppendEventJSONString(out_, v);
  }
  void StringIf(std::string_view k, std::string_view v) {
    if (!v.empty()) String(k, v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    out_.append(std::to_string(v));
  }
  void IntIf(std::string_view k, int64_t v) {
    if (v != 0) Int(k, v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_.append(v ? "true" : "false");
  }
  void Strings(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    Key(k);
    out_.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_.push_back(',');
      AppendEventJSONString(out_, v[i]);
    }
    out_.push_back(']');
  }
  // NIP numbers as JSON integers; an entry that is not a plain decimal
  // number is left out.
  void NIPs(std::string_view k, const std::vector<std::string>& v) {
    if (std::none_of(v.begin(), v.end(), isJSONInteger)) return;
    Key(k);
    out_.push_back('[');
    bool first = true;
    for (const std::string& nip : v) {
      if (!isJSONInteger(nip)) continue;
      if (!first) out_.push_back(',');
      first = false;
      out_.append(nip);
    }
    out_.push_back(']');
  }
  void Ints(std::string_view k, const std::vector<int64_t>& v) {
    if (v.empty()) return;
    Key(k);
    out_.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_.push_back(',');
      out_.append(std::to_string(v[i]));
    }
    out_.push_back(']');
  }
  void End() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

void writeFees(std::string& out, std::string_view key, const std::vector<Fee>& fees,
               ObjectWriter& parent) {
  if (fees.empty()) return;
  parent.Key(key);
  out.push_back('[');
  for (size_t i = 0; i < fees.size(); ++i) {
    if (i) out.push_back(',');
    ObjectWriter w(out);
    w.Ints("kinds", fees[i].Kinds);
    w.Int("amount", fees[i].Amount);
    w.String("unit", fees[i].Unit);
    w.IntIf("period", fees[i].Period);
    w.End();
  }
  out.push_back(']');
}

}  // namespace

void RelayInformationDocument::AddSupportedNIP(const std::string& nip) {
  if (std::find(SupportedNIPs.begin(), SupportedNIPs.end(), nip) == SupportedNIPs.end())
    SupportedNIPs.push_back(nip);
}

void RelayInformationDocument::AddSupportedNIPs(const std::vector<std::string>& nips) {
  for (const auto& n : nips) AddSupportedNIP(n);
}

std::string MarshalJSON(const RelayInformationDocument& doc) {
  std::string out;
  out.reserve(512);
  ObjectWriter w(out);
  w.StringIf("name", doc.Name);
  w.StringIf("description", doc.Description);
  if (doc.PubKey) w.String("pubkey", Hex(*doc.PubKey));
  if (doc.Self) w.String("self", Hex(*doc.Self));
  w.StringIf("contact", doc.Contact);
  w.NIPs("supported_nips", doc.SupportedNIPs);
  w.StringIf("push_nip", doc.PushNIP);
  w.StringIf("blossom", doc.Blossom);
  w.IntIf("negentropy", doc.Negentropy);
  w.StringIf("software", doc.Software);
  w.StringIf("version", doc.Version);
  if (doc.Limitation) {
    const auto& l = *doc.Limitation;
    w.Key("limitation");
    ObjectWriter lw(out);
    lw.IntIf("max_message_length", l.MaxMessageLength);
    lw.IntIf("max_subscriptions", l.MaxSubscriptions);
    lw.IntIf("max_filters", l.MaxFilters);
    lw.IntIf("max_limit", l.MaxLimit);
    lw.IntIf("default_limit", l.DefaultLimit);
    lw.IntIf("max_subid_length", l.MaxSubidLength);
    lw.IntIf("max_event_tags", l.MaxEventTags);
    lw.IntIf("max_content_length", l.MaxContentLength);
    lw.IntIf("min_pow_difficulty", l.MinPowDifficulty);
    lw.Int("created_at_lower_limit", l.CreatedAtLowerLimit);
    lw.Int("created_at_upper_limit", l.CreatedAtUpperLimit);
    lw.Bool("auth_required", l.AuthRequired);
    lw.Bool("payment_required", l.PaymentRequired);
    lw.Bool("restricted_writes", l.RestrictedWrites);
    lw.End();
  }
  w.Strings("relay_countries", doc.RelayCountries);
  w.Strings("language_tags", doc.LanguageTags);
  w.Strings("tags", doc.Tags);
  w.StringIf("posting_policy", doc.PostingPolicy);
  w.StringIf("payments_url", doc.PaymentsURL);
  if (doc.Fees) {
    w.Key("fees");
    ObjectWriter fw(out);
    writeFees(out, "admission", doc.Fees->Admission, fw);
    writeFees(out, "subscription", doc.Fees->Subscription, fw);
    writeFees(out, "publication", doc.Fees->Publication, fw);
    fw.End();
  }
  if (!doc.Retention.empty()) {
    w.Key("retention");
    out.push_back('[');
    for (size_t i = 0; i < doc.Retention.size(); ++i) {
      if (i) out.push_back(',');
      ObjectWriter rw(out);
      rw.IntIf("time", doc.Retention[i].Time);
      rw.IntIf("count", doc.Retention[i].Count);
      rw.Ints("kinds", doc.Retention[i].Kinds);
      rw.End();
    }
    out.push_back(']');
  }
  w.StringIf("icon", doc.Icon);
  w.StringIf("banner", doc.Banner);
  w.Strings("supported_grasps", doc.SupportedGrasps);
  w.End();
  return HTMLEscaped(out);
}

}  // namespace nostr

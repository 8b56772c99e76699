#pragma once
// The relay information document and its JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nostr/types.hpp"

namespace nostr {

struct RelayLimitationDocument {
  int64_t MaxMessageLength = 0;
  int64_t MaxSubscriptions = 0;
  int64_t MaxFilters = 0;  // filters in one REQ
  int64_t MaxLimit = 0;
  int64_t DefaultLimit = 0;
  int64_t MaxSubidLength = 0;
  int64_t MaxEventTags = 0;
  int64_t MaxContentLength = 0;
  int64_t MinPowDifficulty = 0;
  int64_t CreatedAtLowerLimit = 0;
  int64_t CreatedAtUpperLimit = 0;
  bool AuthRequired = false;
  bool PaymentRequired = false;
  bool RestrictedWrites = false;
};

struct Fee {
  int64_t Amount = 0;
  std::string Unit;
  int64_t Period = 0;          // subscription fees only
  std::vector<int64_t> Kinds;  // publication fees only
};

struct RelayFeesDocument {
  std::vector<Fee> Admission;
  std::vector<Fee> Subscription;
  std::vector<Fee> Publication;
};

struct RelayRetentionDocument {
  int64_t Time = 0;
  int64_t Count = 0;
  std::vector<int64_t> Kinds;
};

struct RelayInformationDocument {
  std::string URL;  // never written
  std::string Name;
  std::string Description;
  std::optional<nostr::PubKey> PubKey;
  std::optional<nostr::PubKey> Self;
  std::string Contact;
  // NIP numbers; only the decimal ones are written, as integers, since
  // NIP-11 lists integers and a strict reader drops the whole list for one
  // string.
  std::vector<std::string> SupportedNIPs;
  // The push NIP ("9a"), which is no integer: "push_nip", omitted when empty.
  std::string PushNIP;
  // The base URL of the relay's blob server (Blossom), for a user's media
  // server list: "blossom", omitted when empty (no blob server).
  std::string Blossom;
  // "negentropy", omitted when 0: 1 when reconciliation (NIP-77) is offered,
  // which some clients read rather than the NIP list.
  int64_t Negentropy = 0;
  std::string Software;
  std::string Version;
  std::optional<RelayLimitationDocument> Limitation;
  std::vector<std::string> RelayCountries;
  std::vector<std::string> LanguageTags;
  std::vector<std::string> Tags;
  std::string PostingPolicy;
  std::string PaymentsURL;
  std::optional<RelayFeesDocument> Fees;
  std::vector<RelayRetentionDocument> Retention;
  std::string Icon;
  std::string Banner;
  std::vector<std::string> SupportedGrasps;

  // Appends each NIP unless an equal string is already listed.
  void AddSupportedNIP(const std::string& nip);
  void AddSupportedNIPs(const std::vector<std::string>& nips);
};

// The document as compact JSON, empty fields left out, "<", ">" and "&"
// escaped as \u003c, \u003e and \u0026. No trailing line feed.
std::string MarshalJSON(const RelayInformationDocument& doc);

}  // namespace nostr

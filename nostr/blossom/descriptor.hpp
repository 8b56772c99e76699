#pragma once
// The wire form of one blob: its URL, hash, size, type and upload time.

#include <cstdint>
#include <string>

#include "nostr/types.hpp"

namespace nostr::blossom {

struct BlobDescriptor {
  std::string URL;
  std::string SHA256;  // 64 lowercase hex characters
  int64_t Size = 0;
  std::string Type;  // MIME type
  Timestamp Uploaded = 0;

  friend bool operator==(const BlobDescriptor&, const BlobDescriptor&) = default;
};

// {"url":..,"sha256":..,"size":..,"type":..,"uploaded":..}, compact, keys in
// this order.
std::string MarshalJSON(const BlobDescriptor& d);

// The form written to a response: MarshalJSON with "<", ">", "&", U+2028
// and U+2029 escaped, then a line feed.
void AppendResponseJSON(std::string& out, const BlobDescriptor& d);

}  // namespace nostr::blossom

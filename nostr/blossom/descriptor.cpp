#include "nostr/blossom/descriptor.hpp"

#include "nostr/html_escape.hpp"
#include "nostr/json.hpp"

namespace nostr::blossom {

std::string MarshalJSON(const BlobDescriptor& d) {
  std::string out = "{\"url\":";
  AppendEventJSONString(out, d.URL);
  out += ",\"sha256\":";
  AppendEventJSONString(out, d.SHA256);
  out += ",\"size\":";
  AppendInt(out, d.Size);
  out += ",\"type\":";
  AppendEventJSONString(out, d.Type);
  out += ",\"uploaded\":";
  AppendInt(out, d.Uploaded);
  out.push_back('}');
  return out;
}

void AppendResponseJSON(std::string& out, const BlobDescriptor& d) {
  AppendHTMLEscaped(out, MarshalJSON(d));
  out.push_back('\n');
}

}  // namespace nostr::blossom

#pragma once
// HTTP authentication with a signed event (NIP-98): the one verifier of an
// `Authorization: Nostr <token>` header, and the pieces it is made of.
// Endpoints differ in how they read the header, compare the URL and treat
// the method and payload tags; Rules names those differences and two rule
// sets cover the endpoints we serve. Verify answers which check failed and
// leaves the wording to the caller, which keeps its own texts.
//
//   auto signer = http_auth::Verify({.authorization = req.headers.Get("Authorization"),
//                                    .url = url, .method = req.method, .body = req.body},
//                                   http_auth::kManagementRules, nostr::Now());
//   if (!signer) return textFor(signer.error());
//
// All functions are pure and thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nostr/event.hpp"

namespace nostr::http_auth {

inline constexpr Kind kKindHTTPAuth = 27235;
// An auth event older than this many seconds is refused: a token read off
// the wire cannot be replayed for long.
inline constexpr Timestamp kMaxAge = 30;
// Nor one dated further ahead than this: a token signed for a future time
// would otherwise stay valid until then. The margin covers clock skew.
inline constexpr Timestamp kMaxAhead = 60;

// Standard Base64 with padding, strictly: length a multiple of four, only
// the 64 letters, "=" only at the end, the bits that padding drops zero.
// Error: "illegal base64 data at input
// byte N".
base::Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// The event in the decoded token; the error is the event reader's.
base::Result<Event> ParseEvent(std::string_view json);

// The second element of the first tag [name, value, ...]; nullopt when there
// is none.
std::optional<std::string_view> FirstTagValue(const Event& event, std::string_view name);
// Whether some tag [name, value, ...] has exactly this value.
bool HasTagValue(const Event& event, std::string_view name, std::string_view value);

// The SHA-256 of the body in lowercase hex, as a "payload" tag carries it.
std::string PayloadHash(std::string_view body);

enum class Age { kFresh, kTooOld, kTooNew };
// kTooOld when created_at < now - kMaxAge, kTooNew when created_at > now +
// kMaxAhead; both bounds themselves are fresh.
Age CheckAge(const Event& event, Timestamp now);

// How the token is found in the header's value.
enum class HeaderForm {
  // The value up to its first space is the scheme, "nostr" in any letter
  // case; the token is the rest.
  kScheme,
  // The value holds "Nostr " exactly once, anywhere; the token is what
  // follows it.
  kOneMarker,
};

// How the URL the token names is compared with the request's.
enum class URLMatch {
  // Some "u" tag equals the URL byte for byte (query string included).
  kExact,
  // The first "u" tag and the URL, both normalised (NormalizeURL: ws for
  // http, wss for https, lower-case host, no trailing slash), are equal;
  // an URL that normalises to nothing matches no tag.
  kNormalised,
};

// How the "payload" tag binds the token to the body.
enum class PayloadRule {
  // Some "payload" tag holds the body's digest (PayloadHash): an empty body
  // needs the digest of the empty string.
  kRequired,
  // When the token has a "payload" tag, the first one holds the digest; a
  // token without one is good for any body.
  kWhenTagged,
};

// Where endpoints differ. Every rule set also checks, in this order: a
// header is there, it holds a token (HeaderForm), the token is Base64
// (DecodeBase64) of an event, of kind 27235, whose signature verifies; then
// the URL, the method when asked, and the payload and age in the order
// given; a tag counts only with two or more elements.
struct Rules {
  HeaderForm header = HeaderForm::kScheme;
  URLMatch url = URLMatch::kExact;
  // Some "method" tag, upper-cased, equals the request's method.
  bool checkMethod = true;
  PayloadRule payload = PayloadRule::kWhenTagged;
  // The payload is checked before the age (else after it).
  bool payloadBeforeAge = false;
};

// NIP-98 as written, for an HTTP API: the exact URL and the method signed.
inline constexpr Rules kRequestRules{};
// The management RPC (NIP-86): one endpoint per relay, named by the
// relay's URL in any of its spellings, its whole body signed; the method is
// not looked at.
inline constexpr Rules kManagementRules{
    .header = HeaderForm::kOneMarker,
    .url = URLMatch::kNormalised,
    .checkMethod = false,
    .payload = PayloadRule::kRequired,
    .payloadBeforeAge = true,
};

// What Verify reads of the request; views that must outlive the call.
struct Request {
  std::string_view authorization;  // the header's value; empty when absent
  std::string_view url;            // the URL the token must name
  std::string_view method;         // as the request line has it
  std::string_view body;
};

// The checks, in the order Verify runs them.
enum class Check {
  kNoHeader,   // the header is empty or absent
  kHeader,     // it holds no token (HeaderForm)
  kBase64,     // the token is not Base64; cause: the decoder's error
  kEventJSON,  // the decoded token is not an event; cause: the reader's error
  kKind,       // the event is not of kind 27235
  kSignature,  // its signature does not verify
  kNoURL,      // no "u" tag
  kURL,        // no "u" tag matches (URLMatch)
  kMethod,     // no "method" tag matches
  kPayload,    // the "payload" rule fails
  kTooOld,     // CheckAge: too old
  kTooNew,     // CheckAge: too far ahead
};

struct Failure {
  Check check;
  std::optional<base::Error> cause;  // kBase64 and kEventJSON
  Kind kind = 0;                     // kKind: the event's kind
  // kURL under URLMatch::kNormalised: both sides as compared.
  std::string expectedURL;
  std::string gotURL;
};

// The signer of a token that passes every check of `rules` at time `now`,
// or the first check that fails.
std::expected<PubKey, Failure> Verify(const Request& request, const Rules& rules, Timestamp now);

}  // namespace nostr::http_auth

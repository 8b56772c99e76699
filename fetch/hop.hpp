#pragma once
// Internal to fetch: the steps of one guarded request that the blocking
// client (client.cpp) and the asynchronous one (async_client.cpp) share, so
// that both check, connect and follow redirects by the same rules:
//
//   Walk::Next        the hop's URL: scheme and host checked
//   CheckedAddresses  the host's addresses, every one of them public
//   Transfer::Make    a curl handle pinned to those addresses, which opens a
//                     socket only to one of them
//   (curl runs it)
//   Transfer::Conclude  the hop's answer
//   Walk::After       the final response, or the redirect to check next
//
// Only CheckedAddresses may block (name resolution).

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fetch/client.hpp"

namespace fetch::detail {

using Clock = std::chrono::steady_clock;

// One hop's target, as curl itself will read the URL.
struct Target {
  std::string url;
  std::string host;  // IPv6 literals without brackets
  uint16_t port = 0;
};

// curl's global set-up, once per process.
void InitCurl();

// True when the target's host is an address literal: checking it resolves
// nothing.
bool IsLiteral(const Target& t);

// The host's addresses, all of them checked (resolved unless literal).
base::Result<std::vector<Address>> CheckedAddresses(const Target& t, const Options& options);

struct HopResult {
  long status = 0;
  std::string location;  // absolute, when the answer redirects
  std::vector<Header> headers;
};

// One hop: a curl handle for one request on a fresh connection to one of
// the checked addresses. Its callbacks point into it, so it stays where it
// was made (hence the unique_ptr) until curl has let go of the handle.
class Transfer {
 public:
  // `body` and `sink` must outlive the transfer. The hop's time is what is
  // left before `deadline`; none left is an error.
  static base::Result<std::unique_ptr<Transfer>> Make(const Target& t, std::vector<Address> allowed,
                                                      bool post, std::string_view body,
                                                      const Sink* sink, const Options& options,
                                                      Clock::time_point deadline);
  ~Transfer();

  CURL* Easy() const { return easy_; }

  // The answer once curl has ended the handle with `rc`.
  base::Result<HopResult> Conclude(CURLcode rc);

  struct State;

 private:
  Transfer() = default;

  CURL* easy_ = nullptr;
  CURLSH* share_ = nullptr;  // the handle's own name cache, not a shared one
  curl_slist* resolve_ = nullptr;
  curl_slist* headers_ = nullptr;
  Target target_;
  std::unique_ptr<State> state_;
};

// The redirect walk of one request.
class Walk {
 public:
  Walk(std::string url, bool post, std::string_view body, const Options& options);

  // The next hop's target (scheme and host checked).
  base::Result<Target> Next() const;
  // After the hop to `t`: the final response, or nullopt when a redirect
  // is to be checked and followed with Next.
  base::Result<std::optional<Response>> After(HopResult hop, const Target& t);

  bool Post() const { return post_; }
  std::string_view Body() const { return body_; }
  Clock::time_point Deadline() const { return deadline_; }

 private:
  std::string current_;
  bool post_;
  std::string_view body_;
  int redirects_ = 0;
  int maxRedirects_;
  Clock::time_point deadline_;
};

}  // namespace fetch::detail

#include "fetch/client.hpp"

#include "base/strings.hpp"
#include "fetch/hop.hpp"

namespace fetch {
namespace {

base::Result<Response> request(const std::string& url, bool post, std::string_view body,
                               const Sink* sink, const Options& options) {
  detail::Walk walk(url, post, body, options);
  for (;;) {
    auto target = walk.Next();
    if (!target) return base::Fail(target.error());
    auto addrs = detail::CheckedAddresses(*target, options);
    if (!addrs) return base::Fail(addrs.error());
    auto transfer = detail::Transfer::Make(*target, std::move(*addrs), walk.Post(), walk.Body(),
                                           sink, options, walk.Deadline());
    if (!transfer) return base::Fail(transfer.error());
    auto hop = (*transfer)->Conclude(curl_easy_perform((*transfer)->Easy()));
    if (!hop) return base::Fail(hop.error());
    auto done = walk.After(std::move(*hop), *target);
    if (!done) return base::Fail(done.error());
    if (*done) return std::move(**done);
  }
}

}  // namespace

// The pointer leads into headers, so it is good only while they stay unchanged.
const std::string* Response::Find(std::string_view name) const {
  for (const Header& h : headers)
    if (base::EqualFoldASCII(h.name, name)) return &h.value;
  return nullptr;
}

// The shared errors are never destroyed: a delivery thread may still hold
// one while the process exits.
const base::Error& ErrRefusedAddress() {
  static const base::Error* e = new base::Error("address is not public");
  return *e;
}
const base::Error& ErrScheme() {
  static const base::Error* e = new base::Error("only http and https URLs are fetched");
  return *e;
}
const base::Error& ErrTooManyRedirects() {
  static const base::Error* e = new base::Error("too many redirects");
  return *e;
}
const base::Error& ErrTooLarge() {
  static const base::Error* e = new base::Error("body too large");
  return *e;
}
const base::Error& ErrCancelled() {
  static const base::Error* e = new base::Error("cancelled");
  return *e;
}

// The sink must hold a function: onBody tests the pointer to it, not what it contains.
base::Result<Response> Get(const std::string& url, const Sink& sink, const Options& options) {
  return request(url, false, {}, &sink, options);
}

base::Result<Response> PostJSON(const std::string& url, std::string_view body,
                                const Options& options) {
  // The null sink makes onBody stop at the first body byte; status and headers still come back.
  return request(url, true, body, nullptr, options);
}

}  // namespace fetch

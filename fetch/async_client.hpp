#pragma once
// The guarded outbound client for many requests at once: the checks, bounds
// and redirect rules of client.hpp, hop for hop the same code, but nobody
// waits on a request. One thread drives every transfer of the process
// through one curl multi handle, so a server that answers slowly holds a
// socket, not a thread, and never holds up a request to another server.
// Names are resolved on a small pool of threads of its own (getaddrinfo
// blocks), each hop's name anew; an address literal needs none.
//
// A request's `timeout` bounds it whole, resolution and redirects included;
// `cancel` is looked at about once a second. `done` runs exactly once, on
// the client's thread: it must not block (post slow work elsewhere); it may
// start further requests. The threads start with the first request.
//
// Thread safety: PostJSON may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "fetch/client.hpp"

namespace fetch {

// Name look-ups at once. A look-up that hangs holds one of them until the
// system resolver gives up, however soon its request's time is over.
inline constexpr size_t kResolverThreads = 16;

class AsyncClient {
 public:
  using Done = std::function<void(base::Result<Response>)>;

  AsyncClient();
  // Never called for the shared client. REQUIRES: every request has ended
  // (its done has run) and none is being started.
  ~AsyncClient();

  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // POST `body` as PostJSON of client.hpp does; the answer's body is not
  // read.
  void PostJSON(std::string url, std::string body, Options options, Done done);

  // The process-wide client.
  static AsyncClient& Shared();

  struct Call;

 private:
  struct Loop;

  std::unique_ptr<Loop> loop_;
};

}  // namespace fetch

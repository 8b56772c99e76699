#include "fetch/async_client.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/worker_pool.hpp"
#include "fetch/hop.hpp"

namespace fetch {

using detail::Clock;

// One request on its way. Only the loop thread changes it; a resolver
// thread reads its `options`.
struct AsyncClient::Call {
  Call(std::string url, std::string body_, Options options_, Done done_)
      : body(std::move(body_)),
        options(std::move(options_)),
        done(std::move(done_)),
        walk(std::move(url), true, body, options) {}

  const std::string body;  // before walk, which looks into it
  const Options options;
  Done done;
  detail::Walk walk;
  detail::Target target;                       // of the current hop
  std::unique_ptr<detail::Transfer> transfer;  // while curl runs the hop
  bool ended = false;                          // done has run
};

// The loop: one thread, one multi handle. Invariants: a Call is in
// `running` exactly while its transfer is added to the multi handle, and
// in `resolving` while its look-up is out; an ended Call is in neither
// (a look-up that comes back for it is dropped).
struct AsyncClient::Loop {
  // A new request (no addresses yet) or a hop's look-up that came back.
  struct Item {
    std::shared_ptr<Call> call;
    std::optional<base::Result<std::vector<Address>>> resolved;
  };

  Loop() : multi((detail::InitCurl(), curl_multi_init())) {
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "fetch-loop");
  }

  ~Loop() {
    resolvers.reset();  // look-ups still out post their answers first
    {
      base::MutexLock lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (auto& [easy, call] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    curl_multi_cleanup(multi);
  }

  void post(Item item) {
    {
      base::MutexLock lock(mu);
      inbox.push_back(std::move(item));
    }
    curl_multi_wakeup(multi);
  }

  void run();
  void advance(const std::shared_ptr<Call>& call);
  void startHop(const std::shared_ptr<Call>& call, base::Result<std::vector<Address>> addrs);
  void hopEnded(const std::shared_ptr<Call>& call, CURLcode rc);
  void expireLookups();
  int pollMillis() const;

  static void end(Call& call, base::Result<Response> result) {
    call.ended = true;
    Done done = std::move(call.done);
    done(std::move(result));
  }

  CURLM* const multi;
  std::thread thread;
  std::unique_ptr<base::WorkerPool> resolvers =
      std::make_unique<base::WorkerPool>(kResolverThreads, "fetch-dns");

  base::Mutex mu;
  std::vector<Item> inbox GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  // The loop thread's own.
  std::unordered_map<CURL*, std::shared_ptr<Call>> running;
  std::vector<std::shared_ptr<Call>> resolving;
};

void AsyncClient::Loop::run() {
  std::vector<Item> items;
  std::vector<std::pair<CURL*, CURLcode>> finished;
  for (;;) {
    {
      base::MutexLock lock(mu);
      if (stopping) return;
      items.swap(inbox);
    }
    for (Item& item : items) {
      if (!item.resolved) {
        advance(item.call);
        continue;
      }
      if (item.call->ended) continue;
      std::erase(resolving, item.call);
      startHop(item.call, std::move(*item.resolved));
    }
    items.clear();

    int active = 0;
    curl_multi_perform(multi, &active);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) finished.emplace_back(msg->easy_handle, msg->data.result);
    for (auto [easy, rc] : finished) {
      curl_multi_remove_handle(multi, easy);
      auto node = running.extract(easy);
      if (node) hopEnded(node.mapped(), rc);
    }
    finished.clear();
    expireLookups();

    curl_multi_poll(multi, nullptr, 0, pollMillis(), nullptr);
  }
}

void AsyncClient::Loop::advance(const std::shared_ptr<Call>& call) {
  auto target = call->walk.Next();
  if (!target) return end(*call, base::Fail(target.error()));
  call->target = std::move(*target);
  if (call->options.cancel && call->options.cancel->load()) {
    return end(*call,
               base::Fail(base::Wrap("request to " + call->target.url + ": ", ErrCancelled())));
  }
  if (detail::IsLiteral(call->target)) {
    startHop(call, detail::CheckedAddresses(call->target, call->options));
    return;
  }
  resolving.push_back(call);
  resolvers->Post([this, call, target = call->target] {
    post(Item{call, detail::CheckedAddresses(target, call->options)});
  });
}

void AsyncClient::Loop::startHop(const std::shared_ptr<Call>& call,
                                 base::Result<std::vector<Address>> addrs) {
  if (!addrs) return end(*call, base::Fail(addrs.error()));
  auto transfer =
      detail::Transfer::Make(call->target, std::move(*addrs), call->walk.Post(), call->walk.Body(),
                             nullptr, call->options, call->walk.Deadline());
  if (!transfer) return end(*call, base::Fail(transfer.error()));
  CURL* easy = (*transfer)->Easy();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return end(*call, base::Fail("cannot start a request"));
  call->transfer = std::move(*transfer);
  running.emplace(easy, call);
}

void AsyncClient::Loop::hopEnded(const std::shared_ptr<Call>& call, CURLcode rc) {
  auto hop = call->transfer->Conclude(rc);
  call->transfer.reset();
  if (!hop) return end(*call, base::Fail(hop.error()));
  auto done = call->walk.After(std::move(*hop), call->target);
  if (!done) return end(*call, base::Fail(done.error()));
  if (*done) return end(*call, std::move(**done));
  advance(call);
}

void AsyncClient::Loop::expireLookups() {
  const auto now = Clock::now();
  std::erase_if(resolving, [&](const std::shared_ptr<Call>& call) {
    if (now >= call->walk.Deadline()) {
      end(*call, base::Fail("request to " + call->target.url + " timed out"));
      return true;
    }
    if (call->options.cancel && call->options.cancel->load()) {
      end(*call, base::Fail(base::Wrap("request to " + call->target.url + ": ", ErrCancelled())));
      return true;
    }
    return false;
  });
}

int AsyncClient::Loop::pollMillis() const {
  // Once a second at least, for cancellations and curl's own progress.
  auto wait = std::chrono::milliseconds(1000);
  const auto now = Clock::now();
  for (const auto& call : resolving)
    wait = std::min(
        wait, std::chrono::duration_cast<std::chrono::milliseconds>(call->walk.Deadline() - now) +
                  std::chrono::milliseconds(1));
  return static_cast<int>(std::max<int64_t>(wait.count(), 0));
}

AsyncClient::AsyncClient() : loop_(std::make_unique<Loop>()) {}

AsyncClient::~AsyncClient() = default;

void AsyncClient::PostJSON(std::string url, std::string body, Options options, Done done) {
  loop_->post(Loop::Item{
      std::make_shared<Call>(std::move(url), std::move(body), std::move(options), std::move(done)),
      std::nullopt});
}

AsyncClient& AsyncClient::Shared() {
  // Never destroyed: requests may still run while the process exits.
  static AsyncClient* client = new AsyncClient();
  return *client;
}

}  // namespace fetch

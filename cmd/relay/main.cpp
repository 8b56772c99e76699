// The relay host process: one HTTP listener for every tenant, the tenant
// loader and watcher, and a graceful stop on SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "bus/urls.hpp"
#include "cmd/relay/catalog.hpp"
#include "cmd/relay/transfer.hpp"
#include "hearth/expiration.hpp"
#include "hearth/relay.hpp"
#include "httpd/server.hpp"
#include "pylon/cluster/duties.hpp"
#include "pylon/cluster/live_events.hpp"
#include "pylon/cluster/pg_catalog.hpp"
#include "pylon/host/host_handler.hpp"
#include "pylon/host/instance.hpp"
#include "pylon/host/registry.hpp"
#include "pylon/store/durability.hpp"
#include "pylon/store/open_backend.hpp"

extern char** environ;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

// The process's settings, read here and nowhere else: the defaults of the
// port and the three folders, then every variable of the environment. The
// value for `name`, empty when it has none.
std::string env(std::string_view name) {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>{
        {"PORT", "3334"}, {"DATA", "./data"}, {"MEDIA", "./media"}, {"CONFIG", "./config"}};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      (*t)[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    return t;
  }();
  auto it = table->find(name);
  return it == table->end() ? std::string() : it->second;
}

// The relay URL an app uses for `host`, which its logins are signed for,
// when no trusted proxy names the scheme.
std::string relayURL(const std::string& host) {
  return (hearth::SchemeForHost(host) == "https" ? "wss://" : "ws://") + host;
}

// Names the hosts the first load serves, as an app's relay URL: the first
// few, then how many more.
void logServed(const pylon::Registry& registry) {
  constexpr size_t kNamed = 10;
  const auto loaded = registry.Loaded();
  std::string urls;
  for (size_t i = 0; i < loaded.size() && i < kNamed; ++i) {
    if (i > 0) urls += ", ";
    urls += relayURL(loaded[i].second->config().Host);
  }
  if (loaded.size() > kNamed) urls += fmt::format(" and {} more", loaded.size() - kNamed);
  if (loaded.empty()) {
    LOG("Serving no tenant yet: add a tenant file to the {}",
        registry.Options().catalog ? "catalog" : "configuration folder");
  } else {
    LOG("Serving {} {}: {}", loaded.size(), loaded.size() == 1 ? "tenant" : "tenants", urls);
  }
}

// Whether the operators' API answers, and where; the reason when it does not.
void logAdminAPI(const std::string& host, const std::string& whitelist) {
  if (!host.empty() && !whitelist.empty()) {
    LOG("Administrative API and /metrics on host {}", host);
  } else if (!host.empty()) {
    LOG("Administrative API off: API_WHITELIST is empty, so host {} is routed like any other",
        host);
  } else {
    LOG("Administrative API off: set API_HOST and API_WHITELIST to turn it on");
  }
}

// DATABASE_WAIT: whole seconds a database server that is not reachable
// yet is waited for (30 unset). Ends the process when it is no number.
std::chrono::seconds databaseWait() {
  const std::string wait = env("DATABASE_WAIT");
  if (wait.empty()) return std::chrono::seconds(30);
  char* end = nullptr;
  const long seconds = std::strtol(wait.c_str(), &end, 10);
  if (end == wait.c_str() || *end != '\0' || seconds < 0) {
    LOG("DATABASE_WAIT: \"{}\" is not a number of seconds", wait);
    std::fflush(nullptr);
    _exit(1);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "catalog") {
    const int status = pylon::RunCatalogCommand(std::vector<std::string>(argv + 2, argv + argc),
                                                env("DATABASE_URL"));
    std::fflush(nullptr);
    _exit(status);
  }
  if (argc > 1) {
    // The offline commands: the server's settings, no listener.
    auto durability = pylon::ParseDurability(env("DURABILITY"));
    if (!durability) {
      LOG("DURABILITY: {}", durability.error().Text());
      std::fflush(nullptr);
      _exit(1);
    }
    const int status = pylon::RunTransferCommand(std::vector<std::string>(argv + 1, argv + argc),
                                                 {.configDir = env("CONFIG"),
                                                  .dataDir = env("DATA"),
                                                  .durability = *durability,
                                                  .databaseUrl = env("DATABASE_URL"),
                                                  .databaseWait = databaseWait()});
    std::fflush(nullptr);
    _exit(status);
  }
  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // LISTEN ("host:port") names the address; without it PORT is a port of
  // every interface.
  const std::string listen = env("LISTEN");
  const std::string port = env("PORT");
  const std::string apiHost = env("API_HOST");
  const std::string apiWhitelist = env("API_WHITELIST");
  const std::string configDir = env("CONFIG");

  httpd::ServerOptions options;
  auto proxies = httpd::TrustedProxies::Parse(env("TRUSTED_PROXIES"));
  if (!proxies) {
    LOG("TRUSTED_PROXIES: {}", proxies.error().Text());
    std::fflush(nullptr);
    _exit(1);
  }
  options.trustedProxies = std::move(*proxies);

  auto durability = pylon::ParseDurability(env("DURABILITY"));
  if (!durability) {
    LOG("DURABILITY: {}", durability.error().Text());
    std::fflush(nullptr);
    _exit(1);
  }

  auto store = pylon::OpenBackend({.databaseUrl = env("DATABASE_URL"),
                                   .dataDir = env("DATA"),
                                   .durability = *durability,
                                   .connectWait = databaseWait()});
  if (!store) {
    LOG("{}", store.error().Text());
    std::fflush(nullptr);
    _exit(1);
  }

  // Several nodes serving the same tenants pass live events to each other
  // over NATS; without NATS_URL a node serves only its own clients.
  std::unique_ptr<pylon::LiveEvents> liveEvents;
  if (const std::string natsURL = env("NATS_URL"); !natsURL.empty()) {
    auto urls = bus::ParseURLs(natsURL);
    if (!urls) {
      LOG("NATS_URL: {}", urls.error().Text());
      std::fflush(nullptr);
      _exit(1);
    }
    auto live = pylon::LiveEvents::Start(std::move(*urls));
    if (!live) {
      LOG("NATS_URL: {}", live.error().Text());
      std::fflush(nullptr);
      _exit(1);
    }
    liveEvents = std::move(*live);
  }

  // Nodes on one PostgreSQL (DATABASE_URL) share the work done once for
  // all of them; without it this process does all of it.
  std::unique_ptr<pylon::Duties> duties;
  if (const std::string databaseURL = env("DATABASE_URL"); !databaseURL.empty()) {
    // The URL parsed: the store opened on it above.
    duties = std::make_unique<pylon::Duties>(
        databaseURL, std::vector<std::string>{std::string(pylon::kExpirationDuty),
                                              std::string(pylon::kUpkeepDuty)});
    duties->OnTaken([](std::string_view duty) {
      if (duty == pylon::kExpirationDuty) hearth::ExpirationManager::RunAllNow();
    });
    duties->Start();
  }

  // A cluster (PostgreSQL and NATS both named) keeps its tenant files in
  // the catalog, shared by every node, instead of CONFIG.
  std::unique_ptr<pylon::PgCatalog> catalog;
  if (const std::string dbURL = env("DATABASE_URL");
      liveEvents && (dbURL.starts_with("postgresql://") || dbURL.starts_with("postgres://"))) {
    auto opened = pylon::PgCatalog::Open(dbURL);
    if (!opened) {
      LOG("DATABASE_URL: {}", opened.error().Text());
      std::fflush(nullptr);
      _exit(1);
    }
    catalog = std::move(*opened);
    LOG("Tenant files from the catalog in PostgreSQL at {}", pylon::LoggableDatabaseUrl(dbURL));
  }

  // Lives until the process ends: main leaves only through _exit, so the
  // handler, its pool tasks and the loader may hold it by reference.
  pylon::Registry registry({
      .tenants = {.allowPrivateNetwork = env("ALLOW_PRIVATE_NETWORK") == "1",
                  .liveEvents = liveEvents.get(),
                  .duties = duties.get()},
      .configDir = configDir,
      .catalog = catalog.get(),
      .dataDir = env("DATA"),
      .mediaDir = env("MEDIA"),
      .durability = *durability,
      .store = std::move(*store),
  });
  // Before listening: a second process on these files must not answer
  // anyone, not even for a moment.
  if (auto st = registry.LockData(); !st) {
    LOG("{}", st.error().Text());
    std::fflush(nullptr);
    _exit(1);
  }
  auto handler = pylon::MakeHostHandler(registry, {.host = apiHost, .whitelist = apiWhitelist});
  httpd::Server server(listen.empty() ? ":" + port : listen, handler, options);

  // A process that cannot listen serves nobody: it says why and ends, so
  // that a supervisor sees the failure.
  if (auto st = server.Start(); !st) {
    LOG("HTTP server error: {}", st.error().Text());
    std::fflush(nullptr);
    _exit(1);
  }
  if (listen.empty()) {
    LOG("running on :{}", port.empty() ? std::to_string(server.Port()) : port);
  } else {
    LOG("running on {}{}", listen.substr(0, listen.rfind(':') + 1), server.Port());
  }
  logAdminAPI(apiHost, apiWhitelist);
  if (!options.trustedProxies.Empty())
    LOG("Logins through a trusted proxy are signed for the scheme its X-Forwarded-Proto names "
        "(wss:// for https)");

  // The loader and the watcher share this thread. Folders that cannot be
  // made or listed, or a database that cannot be opened for the first
  // tenant, end the process: no tenant could be served without them.
  std::thread loader([&registry] {
    base::Status st = registry.Start();
    if (st) logServed(registry);
    if (st) st = registry.Watch();
    if (!st) {
      LOG("{}", st.error().Text());
      std::fflush(nullptr);
      _exit(1);
    }
  });
  loader.detach();

  int sig = 0;
  sigwait(&signals, &sig);
  LOG("\nShutting down gracefully...");

  if (auto st = server.Shutdown(std::chrono::steady_clock::now() + kShutdownGrace); !st)
    LOG("HTTP server shutdown error: {}", st.error().Text());

  // The logs are copied back and emptied, so that a stopped host's files
  // hold their data alone and take no room beyond it.
  registry.CloseStores();

  // Tenants, the watcher and the database are not closed one by one; open
  // WebSocket connections end with the process.
  std::fflush(nullptr);
  _exit(0);
}

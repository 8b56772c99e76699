// Latency of an existing tenant while others are created. A registry with
// `existing` tenants runs its watcher; one thread asks an existing tenant
// for its information document (Dispatch plus the relay's NIP-11 answer, in
// process, as the HTTP handler does) in a loop, first while nothing else
// happens, then while `added` new tenant files are written into the
// configuration folder one after another. Prints median, p99 and worst
// latency of both phases, and how long the loader took for the new files.
//
//   registry_churn [existing=1000] [added=300]
//
// Everything lives in a temporary folder that is removed at the end.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "pylon/host/registry.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void writeTenant(const std::string& dir, int n) {
  char secret[65];
  std::snprintf(secret, sizeof secret, "%064x", n + 1);
  const std::string name = fmt::format("t{:05}", n);
  // Written under a hidden name and renamed into place, so that the watcher
  // sees one whole file.
  const std::string temp = fmt::format("{}/.{}.tmp", dir, name);
  std::ofstream(temp) << fmt::format("host = \"{}.bench\"\nschema = \"{}\"\nsecret = \"{}\"\n",
                                     name, name, secret);
  fs::rename(temp, fmt::format("{}/{}.toml", dir, name));
}

struct Figures {
  double median, p99, worst;
  size_t samples;
};

Figures summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  return {at(0.5), at(0.99), ms.back(), ms.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const int existing = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int added = argc > 2 ? std::atoi(argv[2]) : 300;

  std::string tmpl = (fs::temp_directory_path() / "registry-churn-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  const std::string config = root + "/config";
  fs::create_directories(config);
  for (int i = 0; i < existing; ++i) writeTenant(config, i);

  pylon::Registry registry(
      {.configDir = config, .dataDir = root + "/data", .mediaDir = root + "/media"});
  auto t0 = Clock::now();
  if (auto st = registry.Start(); !st) {
    fmt::print(stderr, "start: {}\n", st.error().Text());
    return 1;
  }
  fmt::print("loaded {} tenants in {:.1f} s\n", existing,
             std::chrono::duration<double>(Clock::now() - t0).count());
  std::thread loader([&] { (void)registry.Watch(); });

  const std::string probeHost = "t00000.bench";
  std::atomic<bool> churning{false};
  std::atomic<bool> stop{false};
  std::vector<double> idle, busy;
  std::thread probe([&] {
    while (!stop) {
      httpd::Request req;
      req.method = "GET";
      req.target = req.path = "/";
      req.host = probeHost;
      req.headers.Add("Accept", "application/nostr+json");
      httpd::Response res;
      const bool during = churning;
      auto start = Clock::now();
      auto inst = registry.Dispatch(probeHost);
      if (inst) inst->ServeHTTP(req, res);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!inst || res.status != 200) {
        fmt::print(stderr, "the probe tenant did not answer\n");
        std::_Exit(1);
      }
      (during ? busy : idle).push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(2));
  churning = true;
  t0 = Clock::now();
  for (int i = existing; i < existing + added; ++i) writeTenant(config, i);
  const std::string last = fmt::format("t{:05}.toml", existing + added - 1);
  while (!registry.ByName(last)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double churnSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  probe.join();
  registry.Stop();
  loader.join();

  auto print = [](const char* what, const Figures& f) {
    fmt::print("{:<28} median {:8.3f} ms   p99 {:8.3f} ms   worst {:8.3f} ms   ({} requests)\n",
               what, f.median, f.p99, f.worst, f.samples);
  };
  print("NIP-11, idle", summarise(idle));
  print(fmt::format("NIP-11, {} tenants added", added).c_str(), summarise(busy));
  fmt::print("the loader built the {} new tenants in {:.1f} s\n", added, churnSeconds);
  fs::remove_all(root);
  return 0;
}

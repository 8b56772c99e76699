/*
 * Combines the scheduler's affinity mask with the cgroup CPU quota, each probe returning 0 when it
 * cannot tell, and keeps the first answer for the life of the process.
 */
#include "base/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace base {
namespace {

size_t affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

// cgroup v2: "max 100000" means no quota; "250000 100000" is 2.5 CPUs.
size_t quotaCount() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
  long long q = 0;
  if (std::sscanf(quota.c_str(), "%lld", &q) != 1 || q <= 0) return 0;
  // Rounds up: 250000 over 100000 gives (250000 + 99999) / 100000 = 3.
  return static_cast<size_t>((q + period - 1) / period);
}

}  // namespace

size_t UsableCPUs() {
  static const size_t n = [] {
    size_t cpus = affinityCount();
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    if (size_t quota = quotaCount(); quota > 0) cpus = std::min(cpus, quota);
    // hardware_concurrency may itself return 0, so callers still get at least one.
    return std::max<size_t>(1, cpus);
  }();
  return n;
}

}  // namespace base

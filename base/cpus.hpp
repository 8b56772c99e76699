#pragma once
// How many CPUs this process may use: the CPUs of its affinity mask
// (taskset, cpusets), lowered to a cgroup's CPU quota when one is set (a
// container limited to 2.5 CPUs counts 3). Thread pools are sized from it,
// not from the machine's core count.

#include <cstddef>

namespace base {

size_t UsableCPUs();

}  // namespace base

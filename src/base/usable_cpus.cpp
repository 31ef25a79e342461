#include "base/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vantorell {

unsigned usable_cpu_count() {
  // The kernel refuses a mask smaller than its own (EINVAL), which a machine with more than
  // CPU_SETSIZE processors has: try larger ones.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (mask == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, mask);
    const int read = sched_getaffinity(0, size, mask);
    const int error = errno;
    const int count = read == 0 ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (read == 0) return static_cast<unsigned>(std::max(1, count));
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vantorell

#include "base/usable_cpus.h"

#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell {
namespace {

// The count follows the affinity mask as taskset would set it: one CPU, two, all allowed.
// Run on a thread of its own, so the masks set here leave the other tests' threads alone.
TEST(UsableCpus, FollowTheAffinityMask) {
  std::thread([] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(usable_cpu_count(), cpus.size());

    std::vector<std::vector<int>> masks = {{cpus.front()}};
    if (cpus.size() >= 2) masks.push_back({cpus.front(), cpus.back()});
    if (cpus.size() >= 3) masks.push_back({cpus[0], cpus[1], cpus[2]});
    for (const std::vector<int>& mask : masks) {
      cpu_set_t set;
      CPU_ZERO(&set);
      std::string named;
      for (int cpu : mask) {
        CPU_SET(cpu, &set);
        named += std::to_string(cpu) + " ";
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0) << named;
      EXPECT_EQ(usable_cpu_count(), mask.size()) << "CPUs " << named;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usable_cpu_count(), cpus.size());
  }).join();
}

}  // namespace
}  // namespace vantorell

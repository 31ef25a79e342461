// How many CPUs this process may run on, for sizing its worker threads.
#pragma once

namespace vantorell {

// The CPUs in the calling thread's affinity mask (what `taskset` or a container's cpuset
// allows), at least 1. std::thread::hardware_concurrency() counts the machine's, which
// overcommits a process allowed fewer; it is used only when the mask cannot be read.
unsigned usable_cpu_count();

}  // namespace vantorell

// POSIX: the affinity mask where the system has one (Linux), else the
// processors online.
#include "platform/cores.h"

#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#endif

namespace platform {

unsigned usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        return count > 0 ? static_cast<unsigned>(count) : 1;
    }
#endif
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

} // namespace platform

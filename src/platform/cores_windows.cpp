// Windows: the processors of the process's affinity mask (its processor
// group).
#include "platform/cores.h"

#include <bit>
#include <cstdint>

#include <windows.h>

namespace platform {

unsigned usable_cores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    return 1;
}

} // namespace platform

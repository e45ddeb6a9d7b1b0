// How many processors the process may run on, for the threads of the scan.
#ifndef SLOTPATCH_PLATFORM_CORES_H
#define SLOTPATCH_PLATFORM_CORES_H

namespace platform {

// The processors this process may run on (POSIX: its affinity mask;
// Windows: the process's affinity mask), at least 1.
unsigned usable_cores();

} // namespace platform

#endif

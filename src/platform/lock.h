// The lock that keeps slotpatch runs on one directory apart.
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_LOCK_H
#define SLOTPATCH_PLATFORM_LOCK_H

#include <string>

namespace platform {

enum class LockResult { locked, not_possible, held_elsewhere, failed };

// How long a run waits for another process to let go of a lock: longer than
// any real run on the largest target takes, short enough that a process
// that holds a lock for good (anyone who may read a directory may lock it)
// does not hang every run there.
inline constexpr int LOCK_WAIT_SECONDS = 60;

// Waits for and takes the lock of the directory of `target` and, when it is
// another, of `backup`'s, in the order of their identities; held until the
// process ends. not_possible where the system cannot lock there: the run
// goes on unguarded. held_elsewhere where another process held one for all
// of LOCK_WAIT_SECONDS; with it and with failed, `failed` names the
// directory.
[[nodiscard]] LockResult lock_for_run(const std::string& target, const std::string& backup,
                                      std::string& failed);

} // namespace platform

#endif

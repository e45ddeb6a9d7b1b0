// The lock that keeps slotpatch runs on one directory apart.
#ifndef SLOTPATCH_PLATFORM_LOCK_H
#define SLOTPATCH_PLATFORM_LOCK_H

#include <string>

namespace platform {

enum class LockResult { locked, not_possible, failed };

// Waits for and takes the lock of the directory of `target` and, when it is
// another, of `backup`'s, in the order of their identities; held until the
// process ends. not_possible where the system cannot lock there: the run
// goes on unguarded. failed with errno, `failed` naming the directory.
LockResult lock_for_run(const std::string& target, const std::string& backup, std::string& failed);

} // namespace platform

#endif

// The lock of one directory, which each half of lock.h gives in its own
// way; lock.cpp finds the run's directories and takes their locks in order.
#ifndef SLOTPATCH_PLATFORM_DIRECTORY_LOCK_H
#define SLOTPATCH_PLATFORM_DIRECTORY_LOCK_H

#include "platform/file.h"
#include "platform/lock.h"

#include <string>

namespace platform {

// A directory a run locks: its identity, by which the locks are ordered,
// and what holds its lock (POSIX: the directory, open, on which the lock is
// taken; Windows: the mutex, once taken).
struct LockableDirectory {
    FileId id;
    File holder;
};

// Opens the directory `name` and tells its identity in `found`. @returns
// false with `outcome` not_possible where no lock can be had there (the run
// goes on unguarded), or failed with errno.
bool identify_directory(const std::string& name, LockableDirectory& found, LockResult& outcome);

// Waits for the lock of `directory`, LOCK_WAIT_SECONDS at most; its holder
// keeps the lock while it stays open. @returns locked, held_elsewhere when
// the time ran out, not_possible where the system cannot lock there, or
// failed with errno.
LockResult lock_directory(LockableDirectory& directory);

} // namespace platform

#endif

// POSIX: flock on a directory, held by its descriptor.
#include "platform/directory_lock.h"

#include "platform/support_posix.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The lock only keeps slotpatch runs from interleaving; the job does not
// need it. A directory we may not read, or a file system without locks, is
// patched unguarded rather than refused.
bool lock_not_possible_here(int error_number) {
    return error_number == EACCES || error_number == EPERM || error_number == ENOLCK ||
           error_number == EOPNOTSUPP || error_number == ENOTSUP || error_number == EINVAL;
}

extern "C" void on_lock_wait_over(int) {
    // Only there to end the wait: flock returns EINTR.
}

// Waits for the lock of the open directory `fd`, LOCK_WAIT_SECONDS at most,
// in flock itself, so that the system (and /proc/locks) sees a waiter; an
// alarm ends the wait. @returns 0 with the lock, -1 with errno (EWOULDBLOCK
// when the time ran out).
int wait_for_lock(int fd) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(LOCK_WAIT_SECONDS);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_lock_wait_over;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, &previous) != 0) {
        return -1;
    }
    int rc = -1;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(give_up - Clock::now()).count();
        if (left <= 0) {
            errno = EWOULDBLOCK;
            break;
        }
        ::alarm(static_cast<unsigned>(left));
        rc = ::flock(fd, LOCK_EX);
        const int saved = errno;
        ::alarm(0);
        errno = saved;
        if (rc == 0 || errno != EINTR) {
            break;
        }
    }
    const int saved = errno;
    ::sigaction(SIGALRM, &previous, nullptr);
    errno = saved;
    return rc;
}

} // namespace

bool identify_directory(const std::string& name, LockableDirectory& found, LockResult& outcome) {
    found.holder = File(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!found.holder.is_open() || ::fstat(found.holder.native(), &st) != 0) {
        outcome = lock_not_possible_here(errno) ? LockResult::not_possible : LockResult::failed;
        return false;
    }
    found.id = posix::id_of(st);
    return true;
}

LockResult lock_directory(LockableDirectory& directory) {
    const int fd = directory.holder.native();
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno == EWOULDBLOCK && wait_for_lock(fd) == 0)) {
        return LockResult::locked;
    }
    if (errno == EWOULDBLOCK) {
        return LockResult::held_elsewhere;
    }
    return lock_not_possible_here(errno) ? LockResult::not_possible : LockResult::failed;
}

} // namespace platform

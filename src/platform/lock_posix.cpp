// POSIX: flock on the directories, held by descriptors left open until the
// process ends.
#include "platform/lock.h"

#include "platform/names.h"
#include "platform/support_posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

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

// Takes the lock of the open directory `fd`, at once where it is free.
LockResult lock_directory(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno == EWOULDBLOCK && wait_for_lock(fd) == 0)) {
        return LockResult::locked;
    }
    if (errno == EWOULDBLOCK) {
        ::close(fd);
        return LockResult::held_elsewhere;
    }
    posix::close_keeping_errno(fd);
    return lock_not_possible_here(errno) ? LockResult::not_possible : LockResult::failed;
}

} // namespace

LockResult lock_for_run(const std::string& target, const std::string& backup, std::string& failed) {
    // The lock sits on the directories, not the files: a run changes which
    // file a name holds, while the directories stay. Taken in the order of
    // their identities, two runs never each hold one the other waits for.
    struct Directory {
        std::string name;
        FileId id;
        int fd;
    };
    std::vector<Directory> directories;
    for (const std::string* file : {&target, &backup}) {
        const std::string name = directory_of(*file);
        const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) {
                posix::close_keeping_errno(fd);
            }
            if (lock_not_possible_here(errno)) {
                return LockResult::not_possible;
            }
            failed = name;
            return LockResult::failed;
        }
        if (!directories.empty() && directories.front().id == posix::id_of(st)) {
            ::close(fd);
            break;
        }
        directories.push_back({name, posix::id_of(st), fd});
    }
    std::sort(directories.begin(), directories.end(),
              [](const Directory& a, const Directory& b) { return a.id < b.id; });
    LockResult result = LockResult::locked;
    for (const Directory& directory : directories) {
        if (result != LockResult::locked) {
            ::close(directory.fd);
            continue;
        }
        result = lock_directory(directory.fd);
        if (result == LockResult::failed || result == LockResult::held_elsewhere) {
            failed = directory.name;
        }
    }
    return result;
}

} // namespace platform

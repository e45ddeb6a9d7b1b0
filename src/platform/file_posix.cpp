// POSIX: a File is a descriptor.
#include "platform/file.h"

#include "platform/support_posix.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#ifdef __linux__
#include <csignal>
#include <sys/inotify.h>
#endif

namespace platform {

#ifdef __linux__
namespace {

// The lease's descriptor and whether it was broken, for the handler: plain
// values, as a handler may only touch.
volatile sig_atomic_t leased_fd = -1;
volatile sig_atomic_t lease_broken = 0;

// Another process wants the leased file for writing: noted, and let go at
// once, so that the writer waits for nothing.
extern "C" void on_lease_break(int, siginfo_t* info, void*) {
    const int saved = errno;
    const int fd = leased_fd;
    if (fd >= 0 && info->si_fd == fd) {
        lease_broken = 1;
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    errno = saved;
}

// A read lease on `fd`, broken by a signal of our own rather than SIGIO's
// default, which would end the process. @returns 0 when held, else errno:
// EAGAIN where some process has the file open for writing; EACCES, EPERM
// (neither the owner nor CAP_LEASE), EINVAL or ENOSYS (no leases on this
// file system, or leases turned off) where there is none to be had.
int take_read_lease(int fd) {
    struct sigaction action {};
    action.sa_sigaction = on_lease_break;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGIO, &action, nullptr) != 0 || ::fcntl(fd, F_SETSIG, SIGIO) != 0) {
        return errno;
    }
    lease_broken = 0;
    leased_fd = fd;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        leased_fd = -1;
        return errno;
    }
    return 0;
}

} // namespace
#endif

File::~File() {
    if (native_ != none) {
        posix::close_keeping_errno(native_);
    }
}

bool File::close() {
    if (!is_open()) {
        return true;
    }
    // Linux releases the descriptor even when close fails, and EINTR comes
    // after the data went: a retry could close another file.
    return ::close(release()) == 0 || errno == EINTR;
}

long long process_owner() {
    return static_cast<long long>(::geteuid());
}

File open_for_reading(const std::string& name) {
    constexpr int flags_wanted = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
#ifdef O_NOATIME
    // Read without a new access time where the file's owner may say so:
    // the access time would make the file's record dirty, and the sync
    // before it becomes the backup would then wait for a journal commit of
    // its own. Anyone else gets EPERM and reads it as usual.
    File file(::open(name.c_str(), flags_wanted | O_NOATIME));
    if (!file.is_open() && errno == EPERM) {
        file = File(::open(name.c_str(), flags_wanted));
    }
#else
    File file(::open(name.c_str(), flags_wanted));
#endif
    if (!file.is_open()) {
        return file;
    }
    // Not waiting was for the open only; reads of a file never wait anyway.
    const int flags = ::fcntl(file.native(), F_GETFL);
    if (flags < 0 || ::fcntl(file.native(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return File();
    }
    return file;
}

File create_exclusive(const std::string& name) {
    return File(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       S_IRUSR | S_IWUSR));
}

bool file_info(const std::string& name, FileInfo& info) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        return false;
    }
    posix::fill_info(st, info);
    return true;
}

bool file_info(const File& file, FileInfo& info) {
    struct stat st {};
    if (::fstat(file.native(), &st) != 0) {
        return false;
    }
    posix::fill_info(st, info);
    return true;
}

bool take_over_ownership(const File& file, const FileInfo& original) {
    const int fd = file.native();
    const auto owner = static_cast<uid_t>(original.owner);
    const auto group = static_cast<gid_t>(original.group);
    // Owner and group together where the process may (as root); else the
    // group alone (one the user belongs to); else the file stays the user's.
    bool owner_kept = ::fchown(fd, owner, group) == 0;
    bool group_kept = owner_kept;
    if (!owner_kept) {
        if (errno != EPERM) {
            return false;
        }
        group_kept = ::fchown(fd, static_cast<uid_t>(-1), group) == 0;
        if (!group_kept && errno != EPERM) {
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return false;
        }
        owner_kept = st.st_uid == owner; // the user's own file
        group_kept = st.st_gid == group;
    }
    unsigned mode = original.mode & posix::MODE_BITS;
    if (!owner_kept || !group_kept) {
        mode &= ~static_cast<unsigned>(S_ISUID | S_ISGID | S_ISVTX);
    }
    // fchmod, unlike the mode given to open, is not cut by the umask.
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

bool sync_and_close(File& file) {
    const bool synced = ::fsync(file.native()) == 0;
    const int saved = errno;
    if (!file.close() && synced) {
        return false;
    }
    errno = saved;
    return synced;
}

void start_writing_back(const File& file) {
#ifdef __linux__
    ::sync_file_range(file.native(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
}

bool sync_read_file(const File& file) {
    return ::fsync(file.native()) == 0 || errno == EINVAL;
}

Watch WriteWatch::start(const File& file) {
#ifdef __linux__
    if (fd_ >= 0 || leased_ >= 0 || lease_again_ >= 0) {
        return Watch::started;
    }
    const int lease = take_read_lease(file.native());
    if (lease == EAGAIN) {
        return Watch::open_for_writing;
    }
    if (lease == 0) {
        leased_ = file.native();
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return Watch::started;
    }
    // Through the descriptor's own name in /proc: the watch is on the file
    // that was opened, whatever its name leads to by now. With a lease, also
    // every close of the file by a process that had it open for writing.
    const std::string opened = "/proc/self/fd/" + std::to_string(file.native());
    const std::uint32_t events = IN_MODIFY | (leased_ >= 0 ? IN_CLOSE_WRITE : 0);
    watch_ = ::inotify_add_watch(fd_, opened.c_str(), events);
    if (watch_ < 0) {
        ::close(fd_);
        fd_ = -1;
        return Watch::started; // the lease stays until stop(): nothing else sees a map
    }
    if (leased_ >= 0) {
        // The lease has shown that no process has the file open for
        // writing. From here the watch sees every writer that closes the
        // file before the last look, and the lease taken again there every
        // one that still has it open; so a writer waits for nothing
        // meanwhile, also while the run is stopped (SIGSTOP, a debugger)
        // and cannot let go of a broken lease.
        leased_fd = -1;
        broken_ = lease_broken != 0;
        ::fcntl(leased_, F_SETLEASE, F_UNLCK);
        lease_again_ = leased_;
        leased_ = -1;
    }
#else
    (void)file;
#endif
    return Watch::started;
}

void WriteWatch::stop() {
#ifdef __linux__
    if (leased_ >= 0) {
        leased_fd = -1;
        ::fcntl(leased_, F_SETLEASE, F_UNLCK);
        leased_ = -1;
    }
    lease_again_ = -1;
#endif
}

WriteWatch::~WriteWatch() {
    stop();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool WriteWatch::saw_write() const {
#ifdef __linux__
    if ((leased_ >= 0 && lease_broken != 0) || broken_) {
        return true;
    }
    // Taken again for the look: refused (EAGAIN) while a process has the
    // file open for writing; held while the watch's events are read, so
    // that a writer who opens meanwhile breaks it.
    const bool leased_again = lease_again_ >= 0;
    if (leased_again && take_read_lease(lease_again_) != 0) {
        return true; // nothing shows the file unwritten
    }
    if (fd_ < 0) {
        return false;
    }
    // Any event tells: a write, a writer's close, the watch dropped because
    // the file is gone, or events lost to an overflow.
    alignas(inotify_event) char events[4096];
    ssize_t n;
    do {
        n = ::read(fd_, events, sizeof events);
    } while (n < 0 && errno == EINTR);
    bool written = n > 0 || (n < 0 && errno != EAGAIN);
    // The last look ends the watch: the system frees a watch in the
    // background, and closing the watch's descriptor waits until that is
    // done, some milliseconds; removed now, it is done by the time the run
    // ends. A removal that fails changes nothing but that time.
    const int saved = errno;
    ::inotify_rm_watch(fd_, watch_);
    if (leased_again) {
        leased_fd = -1;
        written = written || lease_broken != 0;
        ::fcntl(lease_again_, F_SETLEASE, F_UNLCK);
    }
    errno = saved;
    return written;
#else
    return false;
#endif
}

} // namespace platform

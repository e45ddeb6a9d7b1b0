// POSIX: a File is a descriptor.
#include "platform/file.h"

#include "platform/support_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace platform {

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

File open_for_reading(const std::string& name) {
    File file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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

bool sync_read_file(const File& file) {
    return ::fsync(file.native()) == 0 || errno == EINVAL;
}

void WriteWatch::start(const File& file) {
#ifdef __linux__
    if (fd_ >= 0) {
        return;
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    // Through the descriptor's own name in /proc: the watch is on the file
    // that was opened, whatever its name leads to by now.
    const std::string opened = "/proc/self/fd/" + std::to_string(file.native());
    if (::inotify_add_watch(fd_, opened.c_str(), IN_MODIFY) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
#else
    (void)file;
#endif
}

WriteWatch::~WriteWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool WriteWatch::saw_write() const {
#ifdef __linux__
    if (fd_ < 0) {
        return false;
    }
    // Any event tells: a write, the watch dropped because the file is gone,
    // or events lost to an overflow.
    alignas(inotify_event) char events[4096];
    ssize_t n;
    do {
        n = ::read(fd_, events, sizeof events);
    } while (n < 0 && errno == EINTR);
    return n > 0 || (n < 0 && errno != EAGAIN);
#else
    return false;
#endif
}

} // namespace platform

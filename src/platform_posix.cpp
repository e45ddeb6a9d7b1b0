// POSIX systems (Linux, the BSDs, macOS).
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr unsigned PERMISSION_BITS = S_IRWXU | S_IRWXG | S_IRWXO;

// The directory part of a file name as given ("." when there is none).
std::string directory_of(const std::string& name) {
    const auto slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : name.substr(0, slash);
}

// The lock only keeps slotpatch runs from interleaving; it is not needed
// for the job itself. A directory we may not read, or a file system without
// locks, is patched unguarded rather than refused.
bool lock_not_possible_here(int error_number) {
    return error_number == EACCES || error_number == EPERM || error_number == ENOLCK ||
           error_number == EOPNOTSUPP || error_number == ENOTSUP || error_number == EINVAL;
}

// Takes the advisory lock on a directory, waiting for a run that holds it,
// and keeps its descriptor open until the process ends.
bool lock_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return lock_not_possible_here(errno);
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return lock_not_possible_here(saved);
    }
    return true;
}

} // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // If the caller started us with a standard descriptor closed, the files
    // opened below would take its number, and the notices meant for standard
    // output would land in the new target. Park such a descriptor on
    // /dev/null first.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd != fd && null_fd >= 0) {
                ::close(null_fd); // fd was free, so open must have returned it
            }
        }
    }
}

std::FILE* notice_stream() {
    // prepare_process has parked a closed standard output on /dev/null.
    return stdout;
}

bool is_dir_separator(char c) {
    return c == '/';
}

bool file_info(const std::string& name, FileInfo& info) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        return false;
    }
    info.kind = S_ISREG(st.st_mode)   ? FileKind::regular
                : S_ISDIR(st.st_mode) ? FileKind::directory
                                      : FileKind::other;
    info.permissions = static_cast<unsigned>(st.st_mode) & PERMISSION_BITS;
    return true;
}

bool name_taken(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool delete_file(const std::string& name) {
    return ::unlink(name.c_str()) == 0;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    // POSIX rename always replaces. The check leaves a short window, closed
    // for other slotpatch runs by lock_for_run.
    if (name_taken(to)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool rename_replace(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::FILE* create_exclusive(const std::string& name, unsigned permissions) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return nullptr;
    }
    // fchmod, unlike the mode given to open, is not cut by the umask: the
    // new file gets exactly the old file's bits.
    std::FILE* file = nullptr;
    if (::fchmod(fd, permissions & PERMISSION_BITS) == 0) {
        file = ::fdopen(fd, "wb");
    }
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        ::unlink(name.c_str());
        errno = saved;
    }
    return file;
}

std::FILE* open_for_reading(const std::string& name) {
    return std::fopen(name.c_str(), "rb");
}

bool open_files_can_be_renamed() {
    return true;
}

bool lock_for_run(const std::string& target, const std::string& backup, std::string& failed) {
    // The lock sits on the directories, not on the files: the files change
    // identity during a run (the target is renamed, a new one is created),
    // while the directories that hold them stay. The backup's directory is
    // the target's or one above it; taking it first gives every run the same
    // order, so two runs cannot wait for each other.
    const std::string target_dir = directory_of(target);
    const std::string backup_dir = directory_of(backup);
    if (!lock_directory(backup_dir)) {
        failed = backup_dir;
        return false;
    }
    if (!same_file(backup_dir, target_dir) && !lock_directory(target_dir)) {
        failed = target_dir;
        return false;
    }
    return true;
}

} // namespace platform

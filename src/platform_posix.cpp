// POSIX systems (Linux, the BSDs, macOS).
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/fs.h> // FICLONERANGE, RENAME_EXCHANGE
#include <sys/inotify.h>
#include <sys/syscall.h>
#endif

namespace platform {

namespace {

constexpr unsigned MODE_BITS = 07777;
constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// The file an interrupt removes; read by the handler, so a plain pointer
// that is only changed while interrupts are blocked.
const char* volatile name_to_remove = nullptr;

extern "C" void on_interrupt(int signal_number) {
    const int saved = errno;
    if (const char* name = name_to_remove) {
        ::unlink(name);
    }
    // The handler was installed to run once (SA_RESETHAND): the signal,
    // raised again, ends the process the way it would have without us once
    // the handler returns and unblocks it.
    ::raise(signal_number);
    errno = saved;
}

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : INTERRUPTS) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// Interrupts the process was started with ignored (nohup, a background
// job's SIGINT) stay ignored.
void install_interrupt_handlers() {
    for (const int signal_number : INTERRUPTS) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_mask = interrupt_set();
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        ::sigaction(signal_number, &action, nullptr);
    }
}

int held_depth = 0;
sigset_t mask_before_hold;

// close() that keeps the errno of the failure being reported.
void close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

FileKind kind_of(mode_t mode) {
    return S_ISREG(mode)   ? FileKind::regular
           : S_ISDIR(mode) ? FileKind::directory
           : S_ISLNK(mode) ? FileKind::link
                           : FileKind::other;
}

FileId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

void fill_info(const struct stat& st, FileInfo& info) {
    info.kind = kind_of(st.st_mode);
    info.id = id_of(st);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    info.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    info.mode = static_cast<unsigned>(st.st_mode) & MODE_BITS;
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.block_size = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
}

// The directory that holds `name`, as a name that can be opened.
std::string directory_of(const std::string& name) {
    const std::string part = directory_part(name);
    return part.empty() ? "." : part;
}

// Syncs a directory's entries to the device. A file system that cannot
// sync directories (EINVAL) has nothing more to do.
bool sync_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (::fsync(fd) != 0 && errno != EINVAL) {
        close_keeping_errno(fd);
        return false;
    }
    return ::close(fd) == 0 || errno == EINTR;
}

// The lock only keeps slotpatch runs from interleaving; it is not needed
// for the job itself. A directory we may not read, or a file system without
// locks, is patched unguarded rather than refused.
bool lock_not_possible_here(int error_number) {
    return error_number == EACCES || error_number == EPERM || error_number == ENOLCK ||
           error_number == EOPNOTSUPP || error_number == ENOTSUP || error_number == EINVAL;
}

// Takes the advisory lock on the open directory `fd`, waiting for a run
// that holds it; the descriptor stays open until the process ends.
LockResult lock_directory(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return LockResult::locked;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return lock_not_possible_here(saved) ? LockResult::not_possible : LockResult::failed;
}

// Hard links the platform cannot make here: the switch then renames twice.
bool no_hard_links_here(int error_number) {
    return error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOTSUP ||
           error_number == EMLINK || error_number == ENOSYS;
}

bool record(SwitchFailure& failure, const std::string& name,
            Aftermath aftermath = Aftermath::unchanged) {
    failure.error_number = errno;
    failure.name = name;
    failure.aftermath = aftermath;
    return false;
}

// True when `name` is the entry `id`.
bool entry_is(const std::string& name, const FileId& id) {
    FileId found;
    return entry_id(name, found) > 0 && found == id;
}

// Swaps the files two names hold, in one step. -1 with errno; EINVAL,
// ENOSYS or EOPNOTSUPP where the system or the file system cannot.
int exchange(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(SYS_renameat2)
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
#else
    (void)a;
    (void)b;
    errno = ENOSYS;
    return -1;
#endif
}

bool not_offered_here(int error_number) {
    return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP ||
           error_number == ENOTSUP;
}

// The exchange: the ready file takes the target name in one step, and the
// original the ready name, from which it is checked and renamed over the
// backup. A kill in between leaves the original under the ready name, which
// the next run (which lists the directory) moves on. false with errno
// untouched and `offered` false where the file system cannot exchange.
bool switch_by_exchange(const SwitchPlan& plan, SwitchFailure& failure, bool& offered) {
    offered = true;
    if (exchange(plan.ready, plan.target) != 0) {
        offered = !not_offered_here(errno);
        return offered ? record(failure, plan.target) : false;
    }
    if (!entry_is(plan.ready, plan.original)) {
        // Another file was put under the target name after the last look:
        // it gets its name back.
        failure.target_changed = true;
        if (exchange(plan.ready, plan.target) != 0) {
            return record(failure, plan.target, Aftermath::original_aside);
        }
        return record(failure, plan.target);
    }
    if (!move_file(plan.ready, plan.backup)) {
        record(failure, plan.backup);
        if (exchange(plan.ready, plan.target) != 0) {
            failure.aftermath = Aftermath::original_aside;
        }
        return false;
    }
    return true;
}

// The hard link: the original gets a second name, checked, which replaces
// the backup; then the ready file replaces the target. A kill leaves the
// target's name on a whole file throughout.
bool switch_by_link(const SwitchPlan& plan, SwitchFailure& failure, bool& offered) {
    offered = true;
    // The link is to the entry itself: a symbolic link as target moves to
    // the backup name as a link.
    if (::linkat(AT_FDCWD, plan.target.c_str(), AT_FDCWD, plan.spare.c_str(), 0) != 0) {
        offered = !no_hard_links_here(errno);
        return offered ? record(failure, plan.target) : false;
    }
    if (!entry_is(plan.spare, plan.original)) {
        ::unlink(plan.spare.c_str());
        failure.target_changed = true;
        return record(failure, plan.target);
    }
    if (!move_file(plan.spare, plan.backup)) {
        record(failure, plan.backup);
        ::unlink(plan.spare.c_str());
        return false;
    }
    if (::rename(plan.ready.c_str(), plan.target.c_str()) != 0) {
        return record(failure, plan.target, Aftermath::backup_lost);
    }
    return true;
}

// Two renames, where neither of the above is to be had: between them the
// target name names nothing, and the ready file's name tells the next run
// that it may finish the switch. A failed second rename puts the original
// back.
bool switch_by_two_renames(const SwitchPlan& plan, SwitchFailure& failure) {
    if (::rename(plan.target.c_str(), plan.backup.c_str()) != 0) {
        return record(failure, plan.target);
    }
    const bool changed = !entry_is(plan.backup, plan.original);
    if (changed || ::rename(plan.ready.c_str(), plan.target.c_str()) != 0) {
        record(failure, plan.target, Aftermath::backup_lost);
        failure.target_changed = changed;
        if (::rename(plan.backup.c_str(), plan.target.c_str()) != 0) {
            failure.error_number = errno;
            failure.name = plan.backup; // the original stayed there
            failure.aftermath = Aftermath::target_missing;
        }
        return false;
    }
    return true;
}

} // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // If the caller started us with a standard descriptor closed, the files
    // opened below would take its number, and the notices meant for standard
    // output would land in the new file. Park such a descriptor on
    // /dev/null first.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd != fd && null_fd >= 0) {
                ::close(null_fd); // fd was free, so open must have returned it
            }
        }
    }
    install_interrupt_handlers();
}

std::FILE* notice_stream() {
    // prepare_process has parked a closed standard output on /dev/null.
    return stdout;
}

bool is_system_help_option(const std::string&) {
    return false;
}

std::string interrupted_status_text() {
    return "128 + N when ended by signal N\n(SIGINT, SIGTERM, SIGHUP)";
}

std::string manual_location() {
    return "man slotpatch";
}

bool is_dir_separator(char c) {
    return c == '/';
}

std::string directory_part(const std::string& name) {
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

bool put_text(std::FILE* stream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool slot_path_bytes(const std::string&, const std::string& argument, std::string& bytes,
                     std::string& reason) {
    // The target reads the bytes it was given, as the tool got them.
    bytes = argument;
    reason.clear();
    return true;
}

std::size_t name_prefix_size(const std::string& name) {
    (void)name;
    return 0;
}

std::string name_as_stored(const std::string& name) {
    return name;
}

bool file_info(const std::string& name, FileInfo& info) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        return false;
    }
    fill_info(st, info);
    return true;
}

int entry_at(const std::string& name, FileKind& kind) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    }
    kind = kind_of(st.st_mode);
    return 1;
}

int is_refused_link(const std::string& name) {
    // rename() moves a link as a link: the target and the backup may be
    // links.
    (void)name;
    return 0;
}

int is_relative_link(const std::string& name) {
    char first = 0;
    const ssize_t length = ::readlink(name.c_str(), &first, 1);
    if (length < 0) {
        return errno == EINVAL ? 0 : -1; // EINVAL: not a link
    }
    return first != '/' ? 1 : 0;
}

bool placement_of(const std::string& a, const std::string& b, Placement& placement,
                  std::string& failed) {
    struct stat sa {
    }, sb {};
    for (const auto& [name, st] : {std::pair {&a, &sa}, std::pair {&b, &sb}}) {
        failed = directory_of(*name);
        if (::stat(failed.c_str(), st) != 0) {
            return false;
        }
    }
    failed.clear();
    placement = id_of(sa) == id_of(sb)   ? Placement::same_directory
                : sa.st_dev == sb.st_dev ? Placement::other_directory
                                         : Placement::other_file_system;
    return true;
}

std::FILE* open_for_reading(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Not waiting was for the open only; reads of a file never wait anyway.
    const int flags = ::fcntl(fd, F_GETFL);
    std::FILE* file = nullptr;
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        file = ::fdopen(fd, "rb");
    }
    if (file == nullptr) {
        close_keeping_errno(fd);
    }
    return file;
}

bool file_info(std::FILE* file, FileInfo& info) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) {
        return false;
    }
    fill_info(st, info);
    return true;
}

std::FILE* create_exclusive(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        close_keeping_errno(fd);
        ::unlink(name.c_str());
    }
    return file;
}

bool take_over_ownership(std::FILE* file, const FileInfo& original) {
    const int fd = ::fileno(file);
    const auto owner = static_cast<uid_t>(original.owner);
    const auto group = static_cast<gid_t>(original.group);
    // Owner and group together where the process may; else the group alone
    // (a group the user belongs to); else the file stays the user's.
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
    unsigned mode = original.mode & MODE_BITS;
    if (!owner_kept || !group_kept) {
        mode &= ~static_cast<unsigned>(S_ISUID | S_ISGID | S_ISVTX);
    }
    // fchmod, unlike the mode given to open, is not cut by the umask.
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

bool sync_and_close(std::FILE* file) {
    bool ok = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    const int saved = errno;
    if (std::fclose(file) != 0 && ok) {
        return false;
    }
    errno = saved;
    return ok;
}

bool sync_read_file(std::FILE* file) {
    return ::fsync(::fileno(file)) == 0 || errno == EINVAL;
}

bool read_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size,
             std::size_t& got) {
    const int fd = ::fileno(file);
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + got, size - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_at(std::FILE* file, std::uint64_t offset, const void* data, std::size_t size) {
    const int fd = ::fileno(file);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, size - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO; // a write that takes nothing would never end
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Copy share_blocks(std::FILE* from, std::FILE* to, std::uint64_t offset, std::uint64_t length,
                  std::uint64_t& copied) {
    copied = 0;
    if (length == 0) {
        return Copy::done; // a length of 0 would mean "to the end"
    }
#ifdef FICLONERANGE
    file_clone_range range {};
    range.src_fd = ::fileno(from);
    range.src_offset = offset;
    range.src_length = length;
    range.dest_offset = offset;
    int rc;
    do {
        rc = ::ioctl(::fileno(to), FICLONERANGE, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        copied = length;
        return Copy::done;
    }
    return errno == EOPNOTSUPP || errno == ENOTSUP || errno == EXDEV || errno == EINVAL ||
                   errno == ENOTTY || errno == ENOSYS
               ? Copy::not_offered
               : Copy::failed;
#else
    (void)from;
    (void)to;
    (void)offset;
    return Copy::not_offered;
#endif
}

Copy copy_in_system(std::FILE* from, std::FILE* to, std::uint64_t offset, std::uint64_t length,
                    std::uint64_t& copied) {
    copied = 0;
#ifdef __linux__
    const int in = ::fileno(from);
    const int out = ::fileno(to);
    while (copied < length) {
        auto in_offset = static_cast<off_t>(offset + copied);
        auto out_offset = in_offset;
        // One call copies at most about 2 GiB.
        const std::uint64_t step = std::min<std::uint64_t>(length - copied, 1U << 30);
        const ssize_t n =
            ::copy_file_range(in, &in_offset, out, &out_offset, static_cast<std::size_t>(step), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Not between these files, or not on this kernel or file system.
            if (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP ||
                errno == ENOSYS) {
                return Copy::not_offered;
            }
            return Copy::failed;
        }
        if (n == 0) {
            // The input ends early, or a file system that reports no size
            // (/proc) copies nothing: the caller's own reads will tell.
            return Copy::not_offered;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    return Copy::done;
#else
    (void)from;
    (void)to;
    (void)offset;
    (void)length;
    return Copy::not_offered;
#endif
}

bool next_data(std::FILE* file, std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
               std::uint64_t& end) {
    start = offset;
    end = length;
    if (offset >= length) {
        start = end = length;
        return true;
    }
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const int fd = ::fileno(file);
    const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {
            start = length; // a hole up to the end
            return true;
        }
        // A kernel or file system that does not tell holes from data.
        return errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
        if (errno != ENXIO) {
            return false;
        }
    } else {
        end = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(hole));
    }
    start = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(data));
    end = std::max(start, end);
#else
    (void)file;
#endif
    return true;
}

bool set_length(std::FILE* file, std::uint64_t length) {
    int rc;
    do {
        rc = ::ftruncate(::fileno(file), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

int delete_file(const std::string& name) {
    // Looked at first: on a read-only file system unlink fails (EROFS)
    // even where nothing stands.
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (::unlink(name.c_str()) == 0) {
        return 1;
    }
    return errno == ENOENT ? 0 : -1;
}

bool switch_names(const SwitchPlan& plan, SwitchFailure& failure) {
    failure = {};
    // The first the file system offers, tried in turn.
    bool offered = false;
    if (plan.may_exchange && !switch_by_exchange(plan, failure, offered) && offered) {
        return false;
    }
    if (!offered && !switch_by_link(plan, failure, offered) && offered) {
        return false;
    }
    if (!offered && !switch_by_two_renames(plan, failure)) {
        return false;
    }
    // The renames are durable only once the directories are.
    for (const std::string* name : {&plan.target, &plan.backup}) {
        if (!sync_directory_of(*name)) {
            // Named by the file whose directory it is: the user named no
            // directory.
            return record(failure, *name, Aftermath::not_durable);
        }
        if (directory_part(plan.target) == directory_part(plan.backup)) {
            break;
        }
    }
    return true;
}

bool move_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // Where both names led to one file, rename did nothing.
    struct stat a {
    }, b {};
    if (::lstat(from.c_str(), &a) == 0 && ::lstat(to.c_str(), &b) == 0 && id_of(a) == id_of(b) &&
        ::unlink(from.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    return true;
}

bool sync_directory_of(const std::string& name) {
    return sync_directory(directory_of(name));
}

int entry_id(const std::string& name, FileId& id) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    }
    id = id_of(st);
    return 1;
}

bool names_starting_with(const std::string& prefix, std::vector<std::string>& names) {
    const std::string directory = directory_part(prefix);
    const std::string start = prefix.substr(directory.size());
    DIR* listing = ::opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) {
        return false;
    }
    names.clear();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name.starts_with(start)) {
            names.push_back(directory + std::string(name));
        }
    }
    const int saved = errno;
    ::closedir(listing);
    errno = saved;
    return saved == 0;
}

void WriteWatch::start(std::FILE* file) {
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
    const std::string opened = "/proc/self/fd/" + std::to_string(::fileno(file));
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

void remove_on_interrupt(const std::string* name) {
    name_to_remove = name != nullptr ? name->c_str() : nullptr;
}

InterruptsHeld::InterruptsHeld() {
    if (held_depth++ == 0) {
        const sigset_t set = interrupt_set();
        ::sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
    }
}

InterruptsHeld::~InterruptsHeld() {
    if (--held_depth == 0) {
        // An interrupt that came meanwhile is handled here.
        ::sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
    }
}

LockResult lock_for_run(const std::string& target, const std::string& backup, std::string& failed) {
    // The lock sits on the directories, not on the files: the names change
    // files during a run, while the directories that hold them stay. Taken
    // in the order of the directories' identities, whatever their names,
    // two runs never each hold one the other waits for.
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
                close_keeping_errno(fd);
            }
            if (lock_not_possible_here(errno)) {
                return LockResult::not_possible;
            }
            failed = name;
            return LockResult::failed;
        }
        if (!directories.empty() && directories.front().id == id_of(st)) {
            ::close(fd);
            break;
        }
        directories.push_back({name, id_of(st), fd});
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
        if (result == LockResult::failed) {
            failed = directory.name;
        }
    }
    return result;
}

} // namespace platform

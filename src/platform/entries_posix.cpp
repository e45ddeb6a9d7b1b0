// POSIX directory entries: lstat, readdir, rename, unlink.
#include "platform/entries.h"

#include "platform/names.h"
#include "platform/support_posix.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h> // FS_IOC_GETFLAGS, RENAME_NOREPLACE
#include <sys/syscall.h>
#endif

namespace platform {

namespace {

// What the entry `name` itself is (lstat), links not followed.
Lookup stat_entry(const std::string& name, struct stat& st) {
    if (::lstat(name.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Lookup::missing : Lookup::failed;
    }
    return Lookup::found;
}

#ifdef __linux__
// The attributes chattr sets on the directory `directory` (FS_IOC_GETFLAGS),
// 0 where its file system keeps none. @returns false with errno where it
// cannot be opened.
bool directory_flags(const std::string& directory, unsigned long& flags) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int got = 0; // the kernel reads and writes an int, whatever the macro says
    flags = ::ioctl(fd, FS_IOC_GETFLAGS, &got) == 0 ? static_cast<unsigned int>(got) : 0;
    ::close(fd);
    return true;
}
#endif

} // namespace

Lookup entry_at(const std::string& name, FileKind& kind, FileId& id) {
    struct stat st {};
    const Lookup found = stat_entry(name, st);
    if (found == Lookup::found) {
        kind = posix::kind_of(st.st_mode);
        id = posix::id_of(st);
    }
    return found;
}

Lookup entry_id(const std::string& name, FileId& id) {
    FileKind kind = FileKind::other;
    return entry_at(name, kind, id);
}

Lookup entry_details(const std::string& name, FileInfo& info) {
    struct stat st {};
    const Lookup found = stat_entry(name, st);
    if (found == Lookup::found) {
        posix::fill_info(st, info);
    }
    return found;
}

bool holding_directory_id(const std::string& name, FileId& id) {
    struct stat st {};
    if (::stat(directory_of(name).c_str(), &st) != 0) {
        return false;
    }
    id = posix::id_of(st);
    return true;
}

Answer folds_letter_case(const std::string& name) {
#ifdef __linux__
    const std::string directory = directory_of(name);
    // FAT and exFAT fold every name; a directory of ext4 or f2fs does where
    // it has the casefold attribute. (NTFS folds only where mounted to.)
    constexpr long FAT = 0x4d44; // MSDOS_SUPER_MAGIC
    constexpr long EXFAT = 0x2011bab0;
    constexpr unsigned long CASEFOLD = 0x40000000; // FS_CASEFOLD_FL
    struct statfs fs {};
    if (::statfs(directory.c_str(), &fs) != 0) {
        return Answer::failed;
    }
    const long type = static_cast<long>(fs.f_type);
    if (type == FAT || type == EXFAT) {
        return Answer::yes;
    }
    unsigned long flags = 0;
    if (!directory_flags(directory, flags)) {
        // A directory the user may search but not read: its attribute stays
        // unknown, and names are told apart by their bytes, which at worst
        // leaves a killed run's names under another spelling alone.
        return errno == EACCES || errno == EPERM ? Answer::no : Answer::failed;
    }
    return (flags & CASEFOLD) != 0 ? Answer::yes : Answer::no;
#else
    (void)name;
    return Answer::no;
#endif
}

DirectoryRule directory_rule(const std::string& name) {
#ifdef __linux__
    unsigned long flags = 0;
    if (!directory_flags(directory_of(name), flags)) {
        return DirectoryRule::none;
    }
    if ((flags & FS_IMMUTABLE_FL) != 0) {
        return DirectoryRule::immutable;
    }
    return (flags & FS_APPEND_FL) != 0 ? DirectoryRule::append_only : DirectoryRule::none;
#else
    (void)name;
    return DirectoryRule::none;
#endif
}

bool names_starting_with(const std::string& prefix, std::vector<std::string>& names) {
    const std::string directory = directory_part(prefix);
    const std::string start = prefix.substr(directory.size());
    DIR* listing = ::opendir(directory_of(prefix).c_str());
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

Answer is_relative_link(const std::string& name) {
    char first = 0;
    if (::readlink(name.c_str(), &first, 1) < 0) {
        return errno == EINVAL ? Answer::no : Answer::failed; // EINVAL: not a link
    }
    return first != '/' ? Answer::yes : Answer::no;
}

Answer is_refused_link(const std::string&) {
    return Answer::no;
}

Deletion delete_file(const std::string& name) {
    // Looked at first: on a read-only file system unlink fails (EROFS) even
    // where nothing stands.
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
        return errno == ENOENT ? Deletion::missing : Deletion::failed;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return Deletion::failed;
    }
    if (::unlink(name.c_str()) == 0) {
        return Deletion::deleted;
    }
    return errno == ENOENT ? Deletion::missing : Deletion::failed;
}

bool move_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // Where both names led to one file, rename did nothing.
    struct stat a {
    }, b {};
    if (::lstat(from.c_str(), &a) == 0 && ::lstat(to.c_str(), &b) == 0 &&
        posix::id_of(a) == posix::id_of(b) && ::unlink(from.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    return true;
}

bool move_file_no_replace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
        0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
#endif
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT) {
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool sync_directory_of(const std::string& name) {
    const int fd = ::open(directory_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A file system that cannot sync directories (EINVAL) has nothing to do.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        posix::close_keeping_errno(fd);
        return false;
    }
    return ::close(fd) == 0 || errno == EINTR;
}

} // namespace platform

// Windows (MinGW-w64 and MSVC): the Win32 API and the C runtime's POSIX-like
// functions, nothing newer than what both toolchains ship.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform {

namespace {

// errno for the Win32 errors the file calls below can meet; the C runtime
// does the same for its own functions, but its table is not public.
int errno_from_win32(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

bool fail_with_last_error() {
    errno = errno_from_win32(GetLastError());
    return false;
}

bool ascii_equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// What makes a file itself rather than a name for it: the volume it lives on
// and its index there. Hard links and other spellings of a name share both.
struct FileIdentity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
};

bool identity_of(const std::string& name, FileIdentity& id) {
    // Attribute access with every sharing mode does not disturb a file that
    // another program has open; backup semantics let this open directories.
    const HANDLE handle = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail_with_last_error();
    }
    BY_HANDLE_FILE_INFORMATION info {};
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        errno = errno_from_win32(error);
        return false;
    }
    id.volume = info.dwVolumeSerialNumber;
    id.index_high = info.nFileIndexHigh;
    id.index_low = info.nFileIndexLow;
    return true;
}

} // namespace

void prepare_process() {
    // No signal stands between a failed write and its error return here: a
    // reader that goes away makes the write fail with EPIPE or EINVAL. The C
    // runtime keeps descriptors 0 to 2 reserved even when the process was
    // started without standard handles, so no file opened later takes their
    // place. Standard output and error stay in text mode, as every Windows
    // program writes its lines: "\n" goes out as CR LF.
}

bool is_dir_separator(char c) {
    // ':' ends a drive prefix, as in "C:tool" (tool in drive C's current
    // directory).
    return c == '\\' || c == '/' || c == ':';
}

bool file_info(const std::string& name, FileInfo& info) {
    struct _stat64 st {};
    if (_stat64(name.c_str(), &st) != 0) {
        return false;
    }
    const unsigned type = static_cast<unsigned>(st.st_mode) & _S_IFMT;
    info.kind = type == _S_IFREG   ? FileKind::regular
                : type == _S_IFDIR ? FileKind::directory
                                   : FileKind::other;
    // The read-only attribute is the only permission a Windows file carries
    // in its name's directory entry; the new target is created writable.
    info.permissions = 0;
    return true;
}

bool name_taken(const std::string& name) {
    if (GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    // A file that cannot be looked at (in use by the system, say) still
    // stands there.
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_INVALID_NAME && error != ERROR_INVALID_DRIVE;
}

bool same_file(const std::string& a, const std::string& b) {
    // Names that differ in letter case only name one file on the case
    // insensitive file systems Windows uses, whether it exists yet or not.
    if (ascii_equal_ignoring_case(a, b)) {
        return true;
    }
    FileIdentity ia;
    FileIdentity ib;
    return identity_of(a, ia) && identity_of(b, ib) && ia.volume == ib.volume &&
           ia.index_high == ib.index_high && ia.index_low == ib.index_low;
}

bool delete_file(const std::string& name) {
    // DeleteFile never removes a directory; a read-only file or one that is
    // open without delete sharing stays as well.
    return DeleteFileA(name.c_str()) != 0 || fail_with_last_error();
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    // The C runtime's rename moves without replacing and sets errno (EEXIST,
    // or EACCES for a name in use) itself.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool rename_replace(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0 ||
           fail_with_last_error();
}

std::FILE* create_exclusive(const std::string& name, unsigned permissions) {
    (void)permissions; // see file_info
    // fopen has no exclusive mode in the older C runtimes ("wx" is C11).
    const int fd =
        _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        const int saved = errno;
        _close(fd);
        _unlink(name.c_str());
        errno = saved;
    }
    return file;
}

std::FILE* open_for_reading(const std::string& name) {
    return std::fopen(name.c_str(), "rb");
}

bool lock_for_run(const std::string& target, const std::string& backup, std::string& failed) {
    (void)target;
    (void)backup;
    (void)failed;
    // No lock is taken. Windows does not let another process delete or
    // rename a file that is open without delete sharing, and the C runtime
    // opens files that way: once this run has the backup open for reading
    // and the new target open for writing, a second run can neither delete
    // the backup (its rename onto the backup name then fails and it stops)
    // nor move the new target away. What stays open is the short time
    // between renaming the target to its backup name and opening the
    // backup, in which another run's delete of its older backup could hit
    // this run's fresh one.
    return true;
}

} // namespace platform

// Windows (MinGW-w64 and MSVC): the Win32 API and the C runtime's POSIX-like
// functions, nothing newer than what both toolchains ship.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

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
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Opens `name` for looking at it only. Attribute access with every sharing
// mode does not disturb a file that another program has open; backup
// semantics let this open directories too.
HANDLE open_for_attributes(const std::string& name) {
    const HANDLE handle = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_from_win32(GetLastError());
    }
    return handle;
}

bool information_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    if (!ok) {
        errno = errno_from_win32(GetLastError());
    }
    CloseHandle(handle);
    return ok;
}

// What makes a file itself rather than a name for it: the volume it lives on
// and its index there. Hard links and other spellings of a name share both.
bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The directory part of a file name as given, with its separator ("." when
// there is none; "C:" for the drive-relative "C:tool").
std::string directory_of(const std::string& name) {
    for (std::size_t i = name.size(); i > 0; --i) {
        if (is_dir_separator(name[i - 1])) {
            return name.substr(0, i);
        }
    }
    return ".";
}

// Waits for the mutex that stands for `directory` and holds it until the
// process ends (Windows releases a mutex whose owner has gone). The name is
// a digest of the directory's full path in lower case, so every spelling
// of one directory meets at one mutex.
bool lock_directory(const std::string& directory) {
    char full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameA(directory.c_str(), sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) {
        return fail_with_last_error();
    }
    std::uint64_t digest = 14695981039346656037ULL; // FNV-1a
    for (DWORD i = 0; i < length; ++i) {
        char c = full[i];
        if (c == '/') {
            c = '\\';
        }
        if (c == '\\' && i + 1 == length) {
            break; // "dir\\" and "dir" are one directory
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char mutex_name[64];
    std::snprintf(mutex_name, sizeof mutex_name, "Local\\slotpatch-%016llx",
                  static_cast<unsigned long long>(digest));
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, mutex_name);
    if (mutex == nullptr) {
        return fail_with_last_error();
    }
    // An abandoned mutex (its last owner was killed) is ours all the same.
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        const bool result = fail_with_last_error();
        CloseHandle(mutex);
        return result;
    }
    return true; // the handle stays open: the lock lasts as long as the run
}

} // namespace

void prepare_process() {
    // No signal stands between a failed write and its error return here: a
    // write to a pipe whose reader has gone simply fails (the C runtime says
    // EINVAL). The C runtime keeps descriptors 0 to 2 reserved even when the
    // process was started without standard handles, so no file opened later
    // takes their place. Standard output and error stay in text mode, as
    // every Windows program writes its lines: "\n" goes out as CR LF.
}

std::FILE* notice_stream() {
    // A program started without a standard output (an installer that runs
    // us detached, say) gets the null device for its notices, as on POSIX
    // systems; the C runtime cannot reopen a standard stream it never had.
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        if (std::FILE* null_device = std::fopen("NUL", "w")) {
            return null_device;
        }
    }
    return stdout;
}

bool is_dir_separator(char c) {
    // ':' ends a drive prefix, as in "C:tool" (tool in drive C's current
    // directory).
    return c == '\\' || c == '/' || c == ':';
}

bool file_info(const std::string& name, FileInfo& info) {
    // The handle, not the C runtime's _stat, tells devices (NUL, CON, named
    // pipes) from files, and takes a name with a trailing separator (dir\ or
    // dir/) for the directory it names.
    const HANDLE handle = open_for_attributes(name);
    if (handle == INVALID_HANDLE_VALUE) {
        // A named pipe with every instance in use (an earlier look took
        // one) is still a pipe.
        if (GetLastError() == ERROR_PIPE_BUSY) {
            info.kind = FileKind::other;
            return true;
        }
        return false;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        info.kind = FileKind::other;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION attributes {};
    if (!information_of(handle, attributes)) {
        return false;
    }
    info.kind = (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
                                                                              : FileKind::regular;
    // Windows files have no permission bits; the new target is created
    // writable whatever the old one was.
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
    BY_HANDLE_FILE_INFORMATION ia {};
    BY_HANDLE_FILE_INFORMATION ib {};
    const HANDLE ha = open_for_attributes(a);
    if (ha == INVALID_HANDLE_VALUE || !information_of(ha, ia)) {
        return false;
    }
    const HANDLE hb = open_for_attributes(b);
    return hb != INVALID_HANDLE_VALUE && information_of(hb, ib) && same_identity(ia, ib);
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
    // Windows does not replace a read-only file; Wine does. Saying no here
    // keeps a run the same on both.
    const DWORD attributes = GetFileAttributesA(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        errno = EACCES;
        return false;
    }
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

bool open_files_can_be_renamed() {
    // The C runtime opens files without delete sharing, and a file open
    // that way cannot be renamed.
    return false;
}

bool lock_for_run(const std::string& target, const std::string& backup, std::string& failed) {
    // Files open in this run cannot be deleted or renamed by another process
    // (the C runtime opens them without delete sharing), but that leaves the
    // moment between renaming the target aside and opening the backup, in
    // which another run's delete of its older backup could hit this run's
    // fresh one. A named mutex per directory closes it: runs on targets in
    // one directory take turns. The backup's directory is the target's or
    // one above it; taking it first gives every run the same order.
    for (const std::string& name : {backup, target}) {
        const std::string directory = directory_of(name);
        if (!lock_directory(directory)) {
            failed = directory;
            return false;
        }
    }
    return true;
}

} // namespace platform

// The pass's calls by offset, on the handle under the C runtime's stream.
// Windows offers no copy inside the system that this tool uses (ReFS block
// cloning would fit share_blocks: README.md, Windows), nor is a file's
// sparseness looked at: every byte is read and written, as before.
namespace platform {

namespace {

HANDLE os_handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped {};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

bool set_errno_from_last_error() {
    errno = errno_from_win32(GetLastError());
    return false;
}

} // namespace

bool read_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size,
             std::size_t& got) {
    const HANDLE handle = os_handle_of(file);
    got = 0;
    while (got < size) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        OVERLAPPED overlapped = at_offset(offset + got);
        DWORD n = 0;
        if (!ReadFile(handle, static_cast<char*>(buffer) + got, step, &n, &overlapped)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return set_errno_from_last_error();
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return true;
}

bool write_at(std::FILE* file, std::uint64_t offset, const void* data, std::size_t size) {
    const HANDLE handle = os_handle_of(file);
    std::size_t done = 0;
    while (done < size) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        OVERLAPPED overlapped = at_offset(offset + done);
        DWORD n = 0;
        if (!WriteFile(handle, static_cast<const char*>(data) + done, step, &n, &overlapped)) {
            return set_errno_from_last_error();
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

Copy share_blocks(std::FILE*, std::FILE*, std::uint64_t, std::uint64_t, std::uint64_t& copied) {
    copied = 0;
    return Copy::not_offered;
}

Copy copy_in_system(std::FILE*, std::FILE*, std::uint64_t, std::uint64_t, std::uint64_t& copied) {
    copied = 0;
    return Copy::not_offered;
}

bool next_data(std::FILE*, std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
               std::uint64_t& end) {
    start = std::min(offset, length);
    end = length;
    return true;
}

bool set_length(std::FILE* file, std::uint64_t length) {
    FILE_END_OF_FILE_INFO info {};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(os_handle_of(file), FileEndOfFileInfo, &info, sizeof info) !=
               0 ||
           set_errno_from_last_error();
}

} // namespace platform

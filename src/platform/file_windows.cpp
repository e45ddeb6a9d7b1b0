// The target and the new file as HANDLEs, which every call here passes to
// the system as they are: the sharing modes, the flags and the errors are
// the system's own.
#include "platform/error_windows.h"
#include "platform/file.h"
#include "platform/handle_windows.h"
#include "platform/system_name_windows.h"

#include <cerrno>
#include <utility>

#include <windows.h>

namespace platform {

using namespace windows;

File::~File() {
    if (is_open()) {
        // Keeps the error of a failure being reported.
        const DWORD saved = GetLastError();
        CloseHandle(native_);
        SetLastError(saved);
    }
}

bool File::close() {
    if (!is_open()) {
        return true;
    }
    return CloseHandle(release()) != 0 || fail_with_last_error();
}

long long process_owner() {
    return -1;
}

File open_for_reading(const std::string& name) {
    std::wstring wide;
    if (!system_name(name, wide)) {
        return File();
    }
    // Every sharing mode: others may go on reading and writing (the run
    // checks afterwards that nobody wrote), and the switch renames it. A
    // named pipe never waits for a writer: with no free instance the open
    // fails (ERROR_PIPE_BUSY).
    File file = file_of(CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.is_open()) {
        fail_with_last_error();
    }
    return file;
}

File create_exclusive(const std::string& name) {
    std::wstring wide;
    if (!system_name(name, wide)) {
        return File();
    }
    // CREATE_NEW fails on any name that stands, a link (even a dangling one)
    // included, which is thus not followed. Delete sharing lets the interrupt
    // handler delete the open file. The file gets the directory's inherited
    // permissions, as any new file there.
    File file = file_of(CreateFileW(wide.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.is_open()) {
        fail_with_last_error();
    }
    return file;
}

bool file_info(const std::string& name, FileInfo& info) {
    // The handle, not the C runtime's _stat, tells devices (NUL, CON, named
    // pipes) from files, and takes "dir\" or "dir/" for the directory.
    return describe(name, false, info) == Lookup::found;
}

bool file_info(const File& file, FileInfo& info) {
    if (!file.is_open()) {
        errno = EBADF;
        return false;
    }
    return info_of(file.native(), info);
}

void start_writing_back(const File&) {}

bool take_over_ownership(const File&, const FileInfo&) {
    // No owner and mode of the POSIX kind to give: the attributes (and, on
    // Windows itself, the security descriptor) come with the switch.
    return true;
}

bool sync_and_close(File& file) {
    bool ok = FlushFileBuffers(file.native()) != 0 || fail_with_last_error();
    const int saved = errno;
    if (!file.close() && ok) {
        return false;
    }
    errno = saved;
    return ok;
}

bool sync_read_file(const File& file) {
    // FlushFileBuffers takes only a handle with write access: a second one to
    // the same file. Where that cannot be had (read-only, a running program,
    // open elsewhere without write sharing), nothing can write to it either,
    // and the system has been writing it back since its last writer closed it.
    if (!file.is_open()) {
        errno = EBADF;
        return false;
    }
    const File writing = file_of(ReOpenFile(
        file.native(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
    if (!writing.is_open()) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
               error == ERROR_WRITE_PROTECT || fail_with(error);
    }
    if (!FlushFileBuffers(writing.native())) {
        const DWORD error = GetLastError();
        // A file system that cannot flush, as EINVAL on POSIX.
        return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || fail_with(error);
    }
    return true;
}

// Windows has no watch on one open file that tells of every write
// (ReadDirectoryChangesW watches directories, asynchronously). The last look
// before the switch compares size, last-write time and change time instead;
// only a writer that keeps the size and sets both times back
// (SetFileInformationByHandle with FileBasicInfo) goes unseen.
Watch WriteWatch::start(const File&) {
    return Watch::started;
}

WriteWatch::~WriteWatch() = default;

void WriteWatch::stop() {}

bool WriteWatch::saw_write() const {
    return false;
}

} // namespace platform

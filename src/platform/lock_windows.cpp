// The lock as a named mutex per directory identity, so that every spelling
// of a directory meets at one; Windows releases it when the process ends,
// however it ends.
#include "platform/directory_lock.h"

#include "platform/error_windows.h"
#include "platform/handle_windows.h"
#include "platform/system_name_windows.h"

#include <cerrno>
#include <cwchar>

#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

namespace platform {

using namespace windows;

namespace {

// A named mutex in the global namespace, so that runs from other sessions
// (another user, a service) meet at it too. Everyone may wait for it and
// release it, nothing more: another user's run takes its turn, but cannot
// change the mutex.
File directory_mutex(const FileId& id) {
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"Global\\slotpatch-%016llx-%016llx%016llx",
                  static_cast<unsigned long long>(id.volume),
                  static_cast<unsigned long long>(id.index_high),
                  static_cast<unsigned long long>(id.index));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // SYNCHRONIZE | MUTEX_MODIFY_STATE for Everyone.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;;0x00100001;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
        return File();
    }
    SECURITY_ATTRIBUTES security {sizeof security, descriptor, FALSE};
    File mutex = file_of(CreateMutexExW(&security, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE));
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    SetLastError(error);
    return mutex;
}

// Waits for the mutex, for LOCK_WAIT_SECONDS at most; an abandoned one (its
// last owner was killed) is ours all the same: this run settles whatever
// that one left.
LockResult wait_for(const File& mutex) {
    const DWORD waited = WaitForSingleObject(mutex.native(), LOCK_WAIT_SECONDS * 1000);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        return LockResult::locked;
    }
    if (waited == WAIT_TIMEOUT) {
        return LockResult::held_elsewhere;
    }
    fail_with_last_error();
    return LockResult::failed;
}

} // namespace

bool identify_directory(const std::string& name, LockableDirectory& found, LockResult& outcome) {
    outcome = LockResult::not_possible;
    std::wstring wide;
    if (system_name(name, wide) && wide.size() <= 4) {
        // "\\.\" itself, the devices' name space (\\.\NUL, \\.\COM1): no
        // directory to lock and no file a run could change; the checks that
        // follow refuse the target.
        return false;
    }
    const File handle = open_to_look(name, false);
    if (!handle.is_open()) {
        if (errno != EACCES) {
            outcome = LockResult::failed;
        }
        return false;
    }
    FileInfo info;
    if (!info_of(handle.native(), info)) {
        outcome = LockResult::failed;
        return false;
    }
    if (info.kind == FileKind::other) {
        // Not a file system's directory ("\\.\pipe\", a device's name
        // space): nothing a run could change lies there, and the checks
        // that follow refuse the target.
        return false;
    }
    if (info.kind != FileKind::directory) {
        errno = ENOTDIR;
        outcome = LockResult::failed;
        return false;
    }
    found.id = info.id;
    return true;
}

LockResult lock_directory(LockableDirectory& directory) {
    directory.holder = directory_mutex(directory.id);
    if (!directory.holder.is_open()) {
        fail_with_last_error();
        return LockResult::failed;
    }
    return wait_for(directory.holder);
}

} // namespace platform

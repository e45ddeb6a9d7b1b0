// The lock as named mutexes, one per directory identity, so that every
// spelling of a directory meets at one; Windows releases them when the
// process ends, however it ends.
#include "platform/lock.h"
#include "platform/names.h"
#include "platform/support_windows.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <utility>
#include <vector>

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

// The mutexes this run holds, until the process ends. A File owns any
// handle, a mutex's too.
std::vector<File> held_locks;

} // namespace

LockResult lock_for_run(const std::string& target, const std::string& backup, std::string& failed) {
    // The lock stands for the directories, not the files: during a run the
    // names change files, while the directories that hold them stay. Taken
    // in the order of the identities, so that two runs never each hold one
    // the other waits for.
    std::vector<std::pair<FileId, std::string>> directories;
    for (const std::string* file : {&target, &backup}) {
        const std::string directory = directory_of(*file);
        std::wstring wide;
        if (system_name(directory, wide) && wide.size() <= 4) {
            // "\\.\" itself, the devices' name space (\\.\NUL, \\.\COM1): no
            // directory to lock and no file a run could change; the checks
            // that follow refuse the target.
            return LockResult::not_possible;
        }
        const File handle = open_to_look(directory, false);
        FileInfo info;
        if (!handle.is_open()) {
            if (errno == EACCES) {
                return LockResult::not_possible;
            }
            failed = directory;
            return LockResult::failed;
        }
        if (!info_of(handle.native(), info)) {
            failed = directory;
            return LockResult::failed;
        }
        if (info.kind == FileKind::other) {
            // Not a file system's directory ("\\.\pipe\", a device's name
            // space): nothing a run could change lies there, and the checks
            // that follow refuse the target.
            return LockResult::not_possible;
        }
        if (info.kind != FileKind::directory) {
            errno = ENOTDIR;
            failed = directory;
            return LockResult::failed;
        }
        if (directories.empty() || directories.front().first != info.id) {
            directories.emplace_back(info.id, directory);
        }
    }
    std::sort(directories.begin(), directories.end());
    for (const auto& [id, directory] : directories) {
        File mutex = directory_mutex(id);
        if (!mutex.is_open()) {
            fail_with_last_error();
            failed = directory;
            return LockResult::failed;
        }
        const LockResult waited = wait_for(mutex);
        if (waited != LockResult::locked) {
            failed = directory;
            return waited;
        }
        held_locks.push_back(std::move(mutex));
    }
    return LockResult::locked;
}

} // namespace platform

// A file (or directory) held open by the test process without delete
// sharing, as an editor or a running program holds it: Windows then lets
// nobody rename, replace or delete it. Windows tests only.
#ifndef SLOTPATCH_TESTS_E2E_HELD_OPEN_H
#define SLOTPATCH_TESTS_E2E_HELD_OPEN_H

#include <filesystem>

#include <windows.h>

class HeldOpen {
public:
    // Backup semantics let a directory be held too.
    explicit HeldOpen(const std::filesystem::path& name)
        : handle_(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    bool ok() const {
        return handle_ != INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

#endif

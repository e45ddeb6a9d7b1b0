// A file (or directory) held open by the test process, by default without
// delete sharing, as an editor or a running program holds it: Windows then
// lets nobody rename, replace or delete it. Windows tests only.
#ifndef SLOTPATCH_TESTS_SUPPORT_HELD_OPEN_H
#define SLOTPATCH_TESTS_SUPPORT_HELD_OPEN_H

#include <atomic>
#include <filesystem>
#include <thread>

#include <windows.h>

class HeldOpen {
public:
    // Backup semantics let a directory be held too. With `delete_sharing`
    // others may rename and delete it meanwhile; Windows still replaces no
    // file that is open.
    explicit HeldOpen(const std::filesystem::path& name, bool delete_sharing = false)
        : handle_(CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE |
                                  (delete_sharing ? FILE_SHARE_DELETE : 0),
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

// Opens and closes `name` without delete sharing over and over, as a virus
// scanner looking at a new file does, until it goes out of scope: a rename
// or delete of the file that meets one of those moments is refused.
class KeepsOpening {
public:
    explicit KeepsOpening(std::filesystem::path name)
        : name_(std::move(name)), thread_([this] {
              while (!done_) {
                  const HANDLE handle =
                      CreateFileW(name_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
                  if (handle != INVALID_HANDLE_VALUE) {
                      CloseHandle(handle);
                  }
              }
          }) {}
    KeepsOpening(const KeepsOpening&) = delete;
    KeepsOpening& operator=(const KeepsOpening&) = delete;
    ~KeepsOpening() {
        done_ = true;
        thread_.join();
    }

private:
    const std::filesystem::path name_;
    std::atomic<bool> done_ {false};
    std::thread thread_;
};

#endif

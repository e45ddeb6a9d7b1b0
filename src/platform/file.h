// The files a run opens: the target it reads and the new file it writes.
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_FILE_H
#define SLOTPATCH_PLATFORM_FILE_H

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

enum class FileKind { regular, directory, link, other };

// What makes a file itself rather than a name for it (POSIX: st_dev and
// st_ino; Windows: volume serial number and file ID). Hard links share it.
// The order is arbitrary but the same in every process, for the lock.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index_high = 0; // 128-bit file IDs (ReFS); 0 elsewhere
    std::uint64_t index = 0;
    auto operator<=>(const FileId&) const = default;
};

// A file as a run sees it: enough to tell whether it changed, and what the
// new file takes over from it.
struct FileInfo {
    FileKind kind = FileKind::other;
    FileId id;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // modification time, in the system's own unit
    // Status change time (POSIX: st_ctime; Windows: ChangeTime): a write
    // moves it on too, and no program can set it back.
    std::int64_t changed = 0;
    unsigned mode = 0;    // POSIX: permission, set-id and sticky bits
    long long owner = -1; // POSIX: user and group IDs; -1 elsewhere
    long long group = -1;
    std::uint64_t links = 1; // the names the file has (hard links)
    // The allocation unit: the size of the blocks in which the file system
    // allocates and shares a file's data (POSIX: st_blksize; 4096
    // elsewhere).
    std::uint64_t allocation_unit = 4096;
};

// An open file: a descriptor (POSIX) or a HANDLE (Windows), closed when the
// File goes. Close it with close() or sync_and_close() to learn whether that
// worked; the destructor can only drop the error.
class File {
public:
#ifdef _WIN32
    using Native = void*; // a HANDLE; a failed open gives none, never INVALID_HANDLE_VALUE
    static constexpr Native none = nullptr;
#else
    using Native = int;
    static constexpr Native none = -1;
#endif

    File() = default;
    explicit File(Native native) : native_(native) {}
    ~File();
    File(File&& other) noexcept : native_(other.release()) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            const File dropped(std::exchange(native_, other.release())); // closed as it goes
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const {
        return native_ != none;
    }
    Native native() const {
        return native_;
    }
    Native release() {
        return std::exchange(native_, none);
    }

    // Closes the file (nothing to do when closed); closed even where it
    // fails, which matters only for a file written.
    bool close();

private:
    Native native_ = none;
};

// The user the process acts as, as FileInfo::owner gives owners (POSIX:
// the effective user ID); -1 where files carry no owner the tool can read
// (Windows).
long long process_owner();

// Opens the file `name` leads to for reading. Never waits: a FIFO put there
// is opened without a writer, and file_info then tells its kind.
[[nodiscard]] File open_for_reading(const std::string& name);

// Creates `name` for writing only when nothing stands there (EEXIST): a
// file or link there is neither followed nor truncated. Only its owner may
// use it until take_over_ownership.
[[nodiscard]] File create_exclusive(const std::string& name);

// Kind, identity, size, times and ownership of the file `name` leads to,
// links followed (ENOENT: nothing, or a link that dangles).
[[nodiscard]] bool file_info(const std::string& name, FileInfo& info);

// The same, of an open file.
[[nodiscard]] bool file_info(const File& file, FileInfo& info);

// Gives the new file the owner, group and mode of `original` as far as the
// process may, keeping set-id and sticky bits only where owner and group
// are both kept, as cp -p does. Windows: nothing (switch_names keeps the
// attributes). Lack of privilege is no failure.
[[nodiscard]] bool take_over_ownership(const File& file, const FileInfo& original);

// Writes the file's data to the device and closes it, whatever happens;
// errno is the first failed step's.
[[nodiscard]] bool sync_and_close(File& file);

// Starts writing the file's data to the device without waiting for it, so
// that a later sync finds little left to do (Linux: sync_file_range). Where
// the system has no such call, or refuses, nothing happens: the sync does it.
void start_writing_back(const File& file);

// Makes the data of the file being read durable before it becomes the
// backup: another program may have written it just before the run. A file
// system that cannot sync is no failure.
[[nodiscard]] bool sync_read_file(const File& file);

// The outcome of WriteWatch::start.
enum class Watch {
    started,          // watching, as far as the system lets (below)
    open_for_writing, // another process has the file open for writing now
};

// Watches an open file for writes by any process on this machine, whatever
// the file system's clocks (Linux: inotify through /proc/self/fd). Where the
// system grants a read lease (Linux, to the file's owner or a process with
// CAP_LEASE, on a local file system) it also sees a writer that needs no
// call to write, such as one through a shared memory map: no lease is
// granted while any process has the file open for writing, and any open
// for writing breaks it. The lease is held only at the start and at the
// last look, where the watch sees in between every close by a process that
// had the file open for writing; throughout where there is no watch. Where
// neither can be had it sees nothing, and only times and size tell.
class WriteWatch {
public:
    WriteWatch() = default;
    ~WriteWatch();
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Begins to watch `file`, which must stay open until stop(); at most
    // once.
    Watch start(const File& file);

    // @returns true once the file was written, truncated or removed since
    // the watch began, opened for writing while leased, or the watch lost
    // track. This is the last look: the watch for writes ends with it (the
    // lease lasts until stop()).
    bool saw_write() const;

    // Lets go of the lease before the file is closed (the destructor does
    // too); saw_write tells nothing new after it.
    void stop();

    // True where the last look takes a lease, which lasts only as long as
    // the file stays open: where none does, the file may be closed before
    // the last look (Windows must close it anyway, since it replaces no
    // open file).
    bool needs_the_file() const {
        return leased_ >= 0 || lease_again_ >= 0;
    }

private:
    int leased_ = -1;      // the descriptor the lease is on while held
    int lease_again_ = -1; // the descriptor the last look leases again
#ifndef _WIN32
    bool broken_ = false; // the lease was broken before start() let go of it
    int fd_ = -1;         // the inotify instance
    int watch_ = -1;
#endif
};

} // namespace platform

#endif

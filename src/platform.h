// Everything slotpatch needs from the operating system beyond standard C++:
// file identity and kind, exclusive create, owner and mode, durable writes,
// the switch of names that puts a finished file in place, interrupts, and
// the lock that keeps runs on one directory apart. One implementation per
// system family, made to behave alike: platform_posix.cpp and
// platform_windows.cpp.
//
// Each call states its outcomes. Unless it says otherwise, a call that
// returns bool gives true on success and false with the reason in errno, so
// that the caller can report it with strerror; one that returns a FILE*
// gives nullptr with errno on failure. Names are used as given: relative to
// the current directory, never normalised.
//
// Names and text are strings of bytes. On POSIX systems they are the bytes
// of the arguments and stay so. On Windows, where names are UTF-16, they
// are that UTF-16 in UTF-8 (generalised so that a lone surrogate, which
// some file names hold, comes back too): every name Windows takes reaches
// the system unchanged, and a name is never turned into another.
//
// The calling sequence of a run (src/main.cpp, then src/run.cpp):
//
//   prepare_process()                       first thing in main
//   slot_path_bytes(target, defs_path)      refused before anything else
//   name_as_stored(target)                  the backup and work names
//   lock_for_run(target, backup)            waits for other runs there
//   names_starting_with / entry_id / move_file / delete_file
//                                           a killed run's names, only
//                                           while locked: finished or undone
//   is_refused_link / file_info / entry_at / entry_id / placement_of
//                                           checks; nothing changed yet
//   open_for_reading(target), file_info, WriteWatch
//                                           the file that is read
//   { InterruptsHeld; create_exclusive(new); remove_on_interrupt(&new) }
//   ... the pass writes the new file: read_at, next_data from the target;
//       write_at, share_blocks, copy_in_system, set_length into the
//       new file ...
//   sync_read_file(target), take_over_ownership(new), sync_and_close(new)
//   { InterruptsHeld; move_file(new, ready); remove_on_interrupt(&ready) }
//   file_info, entry_id, saw_write          the target is still what was read
//   { InterruptsHeld; switch_names(plan) }
#ifndef SLOTPATCH_PLATFORM_H
#define SLOTPATCH_PLATFORM_H

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

enum class FileKind { regular, directory, link, other };

// What makes a file itself rather than a name for it: its volume and its
// number there (POSIX: st_dev and st_ino; Windows: the volume serial number
// and the file ID). Hard links and every spelling of a name share it. The
// order is arbitrary but the same for every process, so that locks on
// several directories are always taken in one order.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index_high = 0; // 128-bit file IDs (ReFS); 0 elsewhere
    std::uint64_t index = 0;
    auto operator<=>(const FileId&) const = default;
};

// A file as the run sees it: enough to tell whether it changed and to give
// the new file what the old one had.
struct FileInfo {
    FileKind kind = FileKind::other;
    FileId id;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // modification time in the system's own unit
    // Status change time (POSIX: st_ctime; Windows: ChangeTime), which a
    // write moves on too and which, unlike the modification time, no POSIX
    // program can set back.
    std::int64_t changed = 0;
    unsigned mode = 0;    // POSIX: permission, set-id and sticky bits
    long long owner = -1; // POSIX: user and group IDs; -1 elsewhere
    long long group = -1;
    unsigned attributes = 0; // Windows: read-only, hidden, system, archive
    // The unit in which the file system allocates and shares the file's
    // blocks, as far as the system tells (POSIX: st_blksize); 4096 elsewhere.
    std::uint64_t block_size = 4096;
};

// Sets up the process before any file is opened. A reader of standard output
// that goes away, or a file-size limit, turns into an error return of the
// failing write instead of killing the process halfway. Installs the
// interrupt handling that remove_on_interrupt relies on (POSIX: SIGINT,
// SIGTERM and SIGHUP, each unless it was ignored when the process started;
// Windows: Ctrl-C, Ctrl-Break and console close).
void prepare_process();

// Where the "Found keyword" lines go: standard output, or the null device
// when the process was started without one.
std::FILE* notice_stream();

// True for the system's own way of asking a program for help: "/?" on
// Windows, nothing on POSIX systems.
bool is_system_help_option(const std::string& arg);

// How the help text describes the status of a run ended by an interrupt,
// and where it says the manual is.
std::string interrupted_status_text();
std::string manual_location();

// True for the characters that end a directory part of a file name.
bool is_dir_separator(char c);

// The directory part of `name` with its separator, as spelled ("" when
// there is none, "C:" for the drive-relative "C:tool"). The directory part
// followed by the rest is `name` again.
std::string directory_part(const std::string& name);

#ifdef _WIN32
// An argument as the wide entry point (wmain) receives it, as the tool
// carries names: UTF-16 to UTF-8, lone surrogates included.
std::string argument_of(const wchar_t* argument);
#endif

// Writes `text` to `stream` (standard output or error) so that the names in
// it read as typed. POSIX: the bytes as they are. Windows: on a console
// through WriteConsoleW, "\n" as CR LF; redirected to a file or a pipe
// through the stream (text mode: "\n" goes out as CR LF), in the ANSI code
// page with '?' for what it cannot hold, or in UTF-8 (a lone surrogate as
// U+FFFD) where the console's output code page is UTF-8. false with errno
// when the text could not be written.
bool put_text(std::FILE* stream, const std::string& text);

// The bytes to write into the patch slots of `target` for the argument
// DEFS_PATH: the bytes the target program reads from its slot as a narrow
// string. POSIX: the argument's bytes. Windows: the argument in the code
// page the target runs in, UTF-8 where the manifest in its resources says
// activeCodePage UTF-8, else the ANSI code page (GetACP), without best fit:
// a character that code page cannot hold is never replaced by a look-alike
// or a '?'. false, with `reason` saying why in words, when the argument
// cannot be written so.
bool slot_path_bytes(const std::string& target, const std::string& argument, std::string& bytes,
                     std::string& reason);

// The number of bytes at the start of `name` that are a prefix of the
// system's rather than part of any name: 4 for Windows' "\\?\" and
// "\\.\", else 0. The backup-name rule finds no '.' there.
std::size_t name_prefix_size(const std::string& name);

// `name` as spelt, with each part spelt as the file system holds it, for
// the names derived from it (the backup name and the work names). POSIX:
// `name` itself. Windows: an 8.3 short name becomes the long name and
// letter case becomes that of the entry (where the entry can be looked
// up), and the trailing dots and spaces that Windows drops from the last
// part go, unless the name starts with "\\?\" (which turns that off).
// Never the full path: "tool" stays "tool".
std::string name_as_stored(const std::string& name);

// Kind, identity, size, time and what is to be taken over, of the file
// `name` leads to (links followed). false with errno: ENOENT when nothing
// is there or a link dangles.
bool file_info(const std::string& name, FileInfo& info);

// What stands under `name` itself, links not followed: 1 with its kind (a
// symbolic link is FileKind::link), 0 when nothing stands there (ENOENT or
// ENOTDIR on the way), -1 on other errors with errno.
int entry_at(const std::string& name, FileKind& kind);

// The identity of what stands under `name` itself, links not followed (a
// symbolic link's own). 1 with `id`, 0 when nothing stands there (ENOENT or
// ENOTDIR on the way), -1 on other errors with errno.
int entry_id(const std::string& name, FileId& id);

// The names in the directory of `prefix` (its directory part) whose last
// part starts with the last part of `prefix`, each as directory part and
// entry name. false with errno when the directory cannot be read.
bool names_starting_with(const std::string& prefix, std::vector<std::string>& names);

// 1 when `name` is a symbolic link whose text is a relative path (it leads
// elsewhere when moved to another directory), 0 when it is anything else,
// -1 on errors with errno.
int is_relative_link(const std::string& name);

// 1 when `name` is a link that a run refuses to replace or to move, as
// the target or the older backup: on Windows every symbolic link, junction
// and other reparse point that stands for another name, and under Wine a
// Unix link to a file too (which Wine shows as the file it leads to, and
// follows when it renames or deletes it): it is told by the file's final
// path (GetFinalPathNameByHandleW), which is not the name's. Never on POSIX
// systems, where a rename moves a link as a link. 0 when `name` is no such
// link or nothing stands there, -1 on other errors with errno.
int is_refused_link(const std::string& name);

enum class Placement { same_directory, other_directory, other_file_system };

// Where `b` lies relative to `a`, decided by the identities of the
// directories that hold them, never by the spelling of the names. false
// with errno, and `failed` naming the directory, when one cannot be looked
// at.
bool placement_of(const std::string& a, const std::string& b, Placement& placement,
                  std::string& failed);

// Opens the file `name` leads to for raw-byte reading. Never waits: a FIFO
// put there meanwhile is opened without waiting for a writer, and file_info
// then tells its kind.
std::FILE* open_for_reading(const std::string& name);

// file_info of an open file, from the file itself.
bool file_info(std::FILE* file, FileInfo& info);

// Watches the file open as `file` for writes by any process on this
// machine, whatever the file system's clocks (Linux: inotify). Where no
// watch can be had (another system, no /proc, the watch limit reached) it
// sees nothing, and only the times and the size tell of a write.
class WriteWatch {
public:
    WriteWatch() = default;
    ~WriteWatch();
    // Begins to watch; at most once.
    void start(std::FILE* file);
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // True once the file was written to, truncated, or removed for good
    // since the watch began (or once the watch lost track).
    bool saw_write() const;

private:
    int fd_ = -1;
};

// Creates `name` for raw-byte writing, only when nothing stands there: an
// existing file or link is neither followed nor truncated (EEXIST). Only
// its owner may read and write it until take_over_ownership.
std::FILE* create_exclusive(const std::string& name);

// Gives the new file open as `file` what `original` had, as far as the
// process may. POSIX: owner and group where it may (as root, or a group it
// belongs to), then the mode bits; as cp -p does, the set-user-ID,
// set-group-ID and sticky bits only where both owner and group were kept.
// Windows: the attributes are taken over by switch_names, nothing happens
// here. Lack of privilege is no failure; false with errno on other errors.
bool take_over_ownership(std::FILE* file, const FileInfo& original);

// Writes the stream's buffer out, then the file's data to the device
// (fsync, FlushFileBuffers), and closes the stream, which is closed
// whatever happens. false with the errno of the first step that failed.
bool sync_and_close(std::FILE* file);

// Makes the data of the file open for reading as `file` durable: it is
// about to become the backup, and bytes another program wrote just before
// the run may not have reached the device yet. POSIX: fsync. Windows:
// FlushFileBuffers where the file can be opened for writing; where it
// cannot, the system has been writing it back since it was closed. A file
// system that cannot sync (EINVAL) is no failure.
bool sync_read_file(std::FILE* file);

// The pass moves bytes between the file read and the new file by offset,
// through the calls below; the streams' own positions and buffers are not
// used for it.

// Reads up to `size` bytes from `offset` of `file` into `buffer`. true with
// `got` the count read, less than `size` only at the end of the file (0
// there); false with errno.
bool read_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size,
             std::size_t& got);

// Writes all `size` bytes of `data` to `file` at `offset`, the file
// growing as needed.
bool write_at(std::FILE* file, std::uint64_t offset, const void* data, std::size_t size);

// The outcome of share_blocks and copy_in_system.
enum class Copy {
    done,        // every byte was copied
    not_offered, // the system copies no further here; the caller must
    failed,      // errno says why (a full disk, say)
};

// Makes the `length` bytes from `offset` of `to` share the blocks that hold
// the same bytes of `from`, which stay as they are; a later write to either
// file gives it blocks of its own (POSIX: FICLONERANGE, on XFS with reflink
// and btrfs). `offset` must be a multiple of the file system's block size,
// and `length` too unless the range ends where `from` ends. `copied` is
// `length` when done, else 0. not_offered where the file system shares no
// blocks between these files (EOPNOTSUPP, EXDEV, EINVAL, ENOTTY, ENOSYS);
// Windows: always not_offered (docs/windows.md says how ReFS would fit).
Copy share_blocks(std::FILE* from, std::FILE* to, std::uint64_t offset, std::uint64_t length,
                  std::uint64_t& copied);

// Copies `length` bytes from `offset` of `from` to the same offset of `to`
// inside the system, without passing them through the process (POSIX:
// copy_file_range, which may share blocks too). `copied` tells how many
// bytes were copied, whatever the outcome. not_offered where the system
// cannot copy between these two files (another file system, an old kernel,
// a file system without it: EXDEV, EINVAL, EOPNOTSUPP, ENOSYS), and when
// `from` ends before `offset` + `length`; Windows: always not_offered,
// nothing copied.
Copy copy_in_system(std::FILE* from, std::FILE* to, std::uint64_t offset, std::uint64_t length,
                    std::uint64_t& copied);

// The next stretch of data in `file` at or after `offset`, below `length`:
// [start, end), with start == end == `length` when only a hole remains.
// Holes read as zeros and take no room on the disk. Where the system or the
// file system cannot tell (POSIX: SEEK_DATA and SEEK_HOLE unsupported;
// Windows), everything from `offset` to `length` is data. false with errno.
bool next_data(std::FILE* file, std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
               std::uint64_t& end);

// Makes `file` exactly `length` bytes long; bytes it gains are a hole.
bool set_length(std::FILE* file, std::uint64_t length);

// Deletes the file or link `name`, never a directory (a read-only file on
// Windows too). 1 when it was removed, 0 when nothing stood there, -1 on
// other errors with errno. Under Wine a Unix link to a file, which Wine's
// DeleteFileW would not delete but follow, deleting the file it leads to,
// stays: -1 with EPERM.
int delete_file(const std::string& name);

// Renames `from` to `to`, replacing what stands there (a file, never a
// directory), in one step where the system allows. When both already name
// one file, `from` goes. false with errno.
bool move_file(const std::string& from, const std::string& to);

// Makes the entries of the directory that holds `name` durable (POSIX:
// fsync of the directory, where the file system can; Windows: nothing to
// do). false with errno.
bool sync_directory_of(const std::string& name);

// The names a switch works with, and what it must find.
struct SwitchPlan {
    std::string target;
    std::string backup;
    std::string ready; // the finished, closed new file, beside the target
    std::string spare; // a free name beside the target for a second name of it
    FileId original;   // entry_id of the target when it was read
    // The exchange may be used. Its half-done state can only be found by
    // listing the directory, which only a run holding the lock does.
    bool may_exchange = true;
};

// How a failed switch left the names.
enum class Aftermath {
    unchanged,      // `target` holds the original, `backup` what it held
    backup_lost,    // as unchanged, but the older backup is gone
    target_missing, // `target` names nothing; the original is under `backup`,
                    // the new file under `ready`: the next run finishes it
    original_aside, // `target` holds the patch, the original is under
                    // `ready`: the next run puts it under `backup`
    switched,       // `target` holds the patch, `backup` what `target` held
                    // last, but a step after the switch failed
    not_durable,    // switched, but the directories were not synced
};

// What switch_names did when it failed.
struct SwitchFailure {
    int error_number = 0;        // 0 with target_changed
    std::string name;            // the file whose call failed
    bool target_changed = false; // `target` was no longer the file read
    Aftermath aftermath = Aftermath::unchanged;
};

// Puts `plan.ready` under the name `plan.target`, and the file the target
// held under `plan.backup`, replacing whatever stood there, then syncs the
// directories. The file moved to the backup name is checked to be
// `plan.original`; where it is not, the names are put back (target_changed).
// POSIX, by what the file system offers: exchange the ready file with the
// target, then rename it over the backup; else link the target to `spare`,
// rename that over the backup and the ready file over the target; else
// two renames, with a moment in which the target names nothing. Windows:
// ReplaceFileW, with the same moment. true when done; false with `failure`.
bool switch_names(const SwitchPlan& plan, SwitchFailure& failure);

// From now on an interrupt deletes the file `*name` and ends the process as
// the interrupt would have; nullptr stops that. `*name` must live until
// then. Set and cleared while interrupts are held, so that no interrupt
// meets a file created but not yet registered.
void remove_on_interrupt(const std::string* name);

// Interrupts that arrive while one of these lives are held back and take
// effect when the last one ends: the steps in between are done whole.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

enum class LockResult { locked, not_possible, failed };

// Waits for and takes the lock of the directory holding `target` and, when
// it is another one, of the one holding `backup`, in the order of their
// identities, so that two runs never wait for each other. Held until the
// process ends. not_possible where the system cannot lock there (a
// directory the process may not open, a file system without locks): the
// run goes on unguarded. failed with errno, and `failed` naming the
// directory, on other errors.
LockResult lock_for_run(const std::string& target, const std::string& backup, std::string& failed);

} // namespace platform

#endif

// Everything slotpatch needs from the operating system beyond standard C++:
// file identity and kind, permission bits, exclusive create, renames that
// never replace a file by accident, directory separators, signals and the
// lock that keeps two runs on one target apart. One implementation per
// system family: platform_posix.cpp and platform_windows.cpp.
//
// Every function that can fail returns false (or nullptr) and leaves the
// reason in errno, so that the caller can report it with strerror.
#ifndef SLOTPATCH_PLATFORM_H
#define SLOTPATCH_PLATFORM_H

#include <cstdio>
#include <string>

namespace platform {

enum class FileKind { regular, directory, other };

struct FileInfo {
    FileKind kind = FileKind::other;
    unsigned permissions = 0; // read/write/execute bits for owner, group, others
};

// Sets up the process before any file is opened: a reader of standard output
// that goes away, or a file-size limit, must turn into an error return of the
// failing write instead of killing the process halfway through the pass.
void prepare_process();

// Where the "Found keyword" lines go: standard output, or the null device
// when the process was started without one.
std::FILE* notice_stream();

// True for the characters that end a directory part of a file name.
bool is_dir_separator(char c);

// Kind and permissions of the file `name` names, following symbolic links.
bool file_info(const std::string& name, FileInfo& info);

// True when something (even a dangling link) stands under `name`.
bool name_taken(const std::string& name);

// True when both names lead to the same file (case, links, hard links).
bool same_file(const std::string& a, const std::string& b);

// Deletes the file `name`; never a directory.
bool delete_file(const std::string& name);

// Renames `from` to `to`, failing (EEXIST) when something stands under `to`.
bool rename_no_replace(const std::string& from, const std::string& to);

// Renames `from` to `to`, replacing the file under `to` in one step where
// the system can.
bool rename_replace(const std::string& from, const std::string& to);

// Creates `name` for raw-byte writing with the given permission bits, only
// if nothing stands there: an existing file or link is neither followed nor
// truncated (EEXIST).
std::FILE* create_exclusive(const std::string& name, unsigned permissions);

// Opens `name` for raw-byte reading.
std::FILE* open_for_reading(const std::string& name);

// True where a file that is open can still be renamed (POSIX). There the
// target is opened before it is moved aside: the stream reads the file the
// target named, even when the target is a relative link that would lead
// elsewhere from the backup's directory. Elsewhere (Windows) the backup is
// opened after the move.
bool open_files_can_be_renamed();

// Held for the whole run so that a second run on the same target waits
// until the first has finished. Released when the process ends. On failure
// `failed` names what could not be locked.
bool lock_for_run(const std::string& target, const std::string& backup, std::string& failed);

} // namespace platform

#endif

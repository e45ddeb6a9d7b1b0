// Directory entries on Windows, and links: Windows' own reparse points, and
// Wine's Unix links, which it shows as the files they lead to.
#include "platform/brief_hold_windows.h"
#include "platform/entries.h"
#include "platform/entry_windows.h"
#include "platform/error_windows.h"
#include "platform/handle_windows.h"
#include "platform/names.h"
#include "platform/system_name_windows.h"
#include "platform/utf16_windows.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>

#include <windows.h>
// After windows.h, which it builds on.
#include <winioctl.h>

namespace platform {

using namespace windows;

namespace {

// Where the system found the open file, every link on the way followed, in
// the NT form every volume has. @returns false when the system cannot tell.
bool final_path_of(HANDLE handle, std::wstring& path) {
    DWORD size = MAX_PATH;
    for (;;) {
        path.assign(size, L'\0');
        const DWORD got = GetFinalPathNameByHandleW(handle, path.data(), size,
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
        if (got == 0) {
            return false;
        }
        if (got < size) {
            path.resize(got);
            return true;
        }
        size = got; // the size needed, its NUL included
    }
}

// The reparse tag of the open file, 0 for none.
bool reparse_tag_of(HANDLE handle, DWORD& tag) {
    FILE_ATTRIBUTE_TAG_INFO tag_info {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
        return fail_with_last_error();
    }
    tag = (tag_info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? tag_info.ReparseTag : 0;
    return true;
}

// Whether the entry `wide`, open as `entry` with FILE_FLAG_OPEN_REPARSE_POINT,
// is a reparse point standing for another name: a symbolic link or junction.
// Other reparse points (OneDrive, deduplication) hold their own data: files.
bool is_link_entry(const std::wstring& wide, HANDLE entry, bool& link) {
    link = false;
    // Windows marks every reparse point in its entry's attributes; Wine only
    // its links to directories, with no tag (0), which counts as a link.
    const DWORD attributes = attributes_at(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return fail_with_last_error();
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return true;
    }
    DWORD tag = 0;
    if (!reparse_tag_of(entry, tag)) {
        return false;
    }
    link = tag == 0 || IsReparseTagNameSurrogate(tag);
    return true;
}

// True when the file `wide` leads to is not the entry under that name: under
// Wine, a Unix link to a file, which Wine shows as that file (its attributes
// and identity, no reparse point). False where the system cannot tell.
bool leads_elsewhere(const std::wstring& wide) {
    const std::size_t last = wide.find_last_of(L'\\');
    if (last == std::wstring::npos || last + 1 == wide.size() ||
        !is_entry_name(wide.substr(last + 1))) {
        return false;
    }
    // The file's final path lies in another directory, or has another name
    // there. (On Windows a hard link's final path is the name it was opened
    // by.)
    const File file = open_wide_to_look(wide, false);
    const File directory = open_wide_to_look(wide.substr(0, last + 1), false);
    std::wstring file_path;
    std::wstring directory_path;
    if (!file.is_open() || !directory.is_open() || !final_path_of(file.native(), file_path) ||
        !final_path_of(directory.native(), directory_path)) {
        return false;
    }
    if (directory_path.empty() || directory_path.back() != L'\\') {
        directory_path += L'\\';
    }
    const std::size_t split = file_path.find_last_of(L'\\');
    if (split == std::wstring::npos) {
        return false;
    }
    if (!same_ignoring_case(file_path.data(), split + 1, directory_path.data(),
                            directory_path.size())) {
        return true;
    }
    // In the same directory: the entry's own name, whichever spelling (a
    // short name, another letter case) led to it.
    WIN32_FIND_DATAW found;
    if (!find_entry(wide, found)) {
        return false;
    }
    return !same_ignoring_case(file_path.data() + split + 1, file_path.size() - split - 1,
                               found.cFileName, std::wcslen(found.cFileName));
}

} // namespace

Lookup entry_details(const std::string& name, FileInfo& info) {
    return windows::entry_info(name, info);
}

bool holding_directory_id(const std::string& name, FileId& id) {
    const File handle = open_to_look(directory_of(name), false);
    FileInfo info;
    if (!handle.is_open() || !info_of(handle.native(), info)) {
        return false;
    }
    if (info.kind != FileKind::directory) {
        errno = ENOTDIR;
        return false;
    }
    id = info.id;
    return true;
}

Answer folds_letter_case(const std::string&) {
    // A directory may be made case-sensitive, but every name a run makes
    // is also one in another letter case of the names it already has.
    return Answer::yes;
}

DirectoryRule directory_rule(const std::string&) {
    // No directory attribute keeps names from going: read-only on a
    // directory means nothing to the names in it.
    return DirectoryRule::none;
}

Lookup entry_at(const std::string& name, FileKind& kind, FileId& id) {
    FileInfo info;
    File file;
    std::wstring wide;
    const Lookup there = describe(name, true, info, file, wide);
    if (there != Lookup::found) {
        return there;
    }
    id = info.id;
    // A device, a pipe, and anything else that is no file of a file system.
    kind = info.kind;
    if (kind == FileKind::other) {
        return Lookup::found;
    }
    bool link = false;
    if (!is_link_entry(wide, file.native(), link)) {
        return missing_error(GetLastError()) ? Lookup::missing : Lookup::failed;
    }
    if (link || (info.kind == FileKind::regular && leads_elsewhere(wide))) {
        kind = FileKind::link;
    }
    return Lookup::found;
}

Lookup entry_id(const std::string& name, FileId& id) {
    FileInfo info;
    const Lookup there = entry_info(name, info);
    if (there == Lookup::found) {
        id = info.id;
    }
    return there;
}

bool names_starting_with(const std::string& prefix, std::vector<std::string>& names) {
    names.clear();
    const std::string directory = directory_part(prefix);
    std::wstring start;
    std::wstring folder;
    // The directory on its own: the last part of `prefix` may end in a dot,
    // which a full path would lose.
    if (!wide_of(prefix.substr(directory.size()), start) ||
        !system_name(directory_of(prefix), folder)) {
        return false;
    }
    if (folder.empty() || folder.back() != L'\\') {
        folder += L'\\';
    }
    // The pattern matches letter case loosely, and 8.3 names too: only the
    // names that start as spelt are kept.
    WIN32_FIND_DATAW found {};
    const HANDLE search = FindFirstFileExW((folder + start + L'*').c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES || fail_with(error);
    }
    do {
        const std::size_t size = std::wcslen(found.cFileName);
        if (size >= start.size() &&
            std::wmemcmp(found.cFileName, start.data(), start.size()) == 0) {
            names.push_back(directory + narrow_of(found.cFileName, size));
        }
    } while (FindNextFileW(search, &found));
    const DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES || fail_with(error);
}

Answer is_refused_link(const std::string& name) {
    // Windows renames and deletes no link as a link where it does not know it
    // for one (Wine's links to files), and ReplaceFileW is made for files:
    // every link is refused.
    FileKind kind = FileKind::other;
    FileId id;
    switch (entry_at(name, kind, id)) {
    case Lookup::found:
        return kind == FileKind::link ? Answer::yes : Answer::no;
    case Lookup::missing:
        return Answer::no;
    case Lookup::failed:
        break;
    }
    return Answer::failed;
}

Answer is_relative_link(const std::string& name) {
    const File file = open_to_look(name, true);
    if (!file.is_open()) {
        return Answer::failed;
    }
    // REPARSE_DATA_BUFFER (ntifs.h, not in the user-mode headers), as far as
    // a symbolic link's flags.
    struct SymbolicLinkHead {
        ULONG tag;
        USHORT data_length;
        USHORT reserved;
        USHORT substitute_name_offset;
        USHORT substitute_name_length;
        USHORT print_name_offset;
        USHORT print_name_length;
        ULONG flags;
    };
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(file.native(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        const DWORD error = GetLastError();
        // Not a reparse point at all, or a file system without them.
        if (error == ERROR_NOT_A_REPARSE_POINT || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_NOT_SUPPORTED) {
            return Answer::no;
        }
        fail_with(error);
        return Answer::failed;
    }
    SymbolicLinkHead head {};
    if (got < sizeof head) {
        return Answer::no;
    }
    std::copy_n(buffer.data(), sizeof head, reinterpret_cast<unsigned char*>(&head));
    return head.tag == IO_REPARSE_TAG_SYMLINK && (head.flags & SYMLINK_FLAG_RELATIVE) != 0
               ? Answer::yes
               : Answer::no;
}

Deletion delete_file(const std::string& name) {
    std::wstring wide;
    if (!system_name(name, wide)) {
        return Deletion::failed;
    }
    const DWORD attributes = attributes_at(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return missing_error(error) ? Deletion::missing : (fail_with(error), Deletion::failed);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return Deletion::failed;
    }
    // A link Wine shows as a plain file: DeleteFileW would delete the file it
    // leads to, and cannot delete the link.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && leads_elsewhere(wide)) {
        errno = EPERM;
        return Deletion::failed;
    }
    // DeleteFileW leaves a read-only file: the attribute goes first, and
    // comes back when the file stays after all.
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !set_attributes(wide, attributes & ~DWORD {FILE_ATTRIBUTE_READONLY})) {
        const DWORD error = GetLastError();
        return missing_error(error) ? Deletion::missing : (fail_with(error), Deletion::failed);
    }
    BriefHold hold;
    DWORD error = ERROR_SUCCESS;
    do {
        if (DeleteFileW(wide.c_str())) {
            return Deletion::deleted;
        }
        error = GetLastError();
    } while (hold.wait_after(error));
    if (missing_error(error)) {
        return Deletion::missing;
    }
    if (read_only) {
        set_attributes(wide, attributes);
    }
    fail_with(error);
    return Deletion::failed;
}

bool move_file(const std::string& from, const std::string& to) {
    std::wstring wide_from;
    std::wstring wide_to;
    if (!system_name(from, wide_from) || !system_name(to, wide_to)) {
        return false;
    }
    FileInfo moved;
    FileInfo replaced;
    const Lookup from_there = entry_info(from, moved);
    const Lookup to_there =
        from_there == Lookup::failed ? Lookup::failed : entry_info(to, replaced);
    if (from_there == Lookup::missing) {
        return fail_with(ERROR_FILE_NOT_FOUND);
    }
    if (to_there == Lookup::failed) {
        return false;
    }
    if (to_there == Lookup::found && replaced.kind == FileKind::directory) {
        errno = EISDIR;
        return false;
    }
    // Two names of one file (hard links): `to` already names it, so `from`
    // only goes, where Windows would replace one name by the other and Wine,
    // renaming on the Unix side, would do nothing. The same entry spelt
    // twice is renamed (letter case).
    if (to_there == Lookup::found && moved.kind == FileKind::regular && moved.id == replaced.id &&
        !same_ignoring_case(wide_from, wide_to.c_str())) {
        return delete_file(from) != Deletion::failed;
    }
    // MoveFileExW replaces no read-only file: the attribute goes for the
    // move, and comes back when the file stays after all.
    const DWORD attributes =
        to_there == Lookup::found ? attributes_at(wide_to) : INVALID_FILE_ATTRIBUTES;
    const bool read_only =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !set_attributes(wide_to, attributes & ~DWORD {FILE_ATTRIBUTE_READONLY})) {
        return fail_with_last_error();
    }
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (read_only) {
        set_attributes(wide_to, attributes);
    }
    return fail_with(error);
}

bool move_file_no_replace(const std::string& from, const std::string& to) {
    std::wstring wide_from;
    std::wstring wide_to;
    if (!system_name(from, wide_from) || !system_name(to, wide_to)) {
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails where anything stands.
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        errno = EEXIST;
        return false;
    }
    return fail_with(error);
}

bool sync_directory_of(const std::string&) {
    // NTFS and ReFS keep directory changes in their journal, which
    // MOVEFILE_WRITE_THROUGH and ReplaceFileW have written out: nothing is
    // left to sync, nor is there a call to do it with.
    return true;
}

} // namespace platform

#include "platform/support_windows.h"

#include "platform/names.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>

namespace platform::windows {

int errno_from_win32(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DELETE_PENDING:
    // ReplaceFile's words for a file it could not move: one in use, or one
    // we may not change.
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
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
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_NO_UNICODE_TRANSLATION:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_PIPE_BUSY:
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOTSUP;
    default:
        return EIO;
    }
}

bool fail_with(DWORD error) {
    SetLastError(error);
    errno = errno_from_win32(error);
    return false;
}

bool fail_with_last_error() {
    return fail_with(GetLastError());
}

bool missing_error(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool same_ignoring_case(const wchar_t* a, std::size_t a_size, const wchar_t* b,
                        std::size_t b_size) {
    return CompareStringOrdinal(a, static_cast<int>(a_size), b, static_cast<int>(b_size), TRUE) ==
           CSTR_EQUAL;
}

bool same_ignoring_case(const std::wstring& a, const wchar_t* b) {
    return same_ignoring_case(a.data(), a.size(), b, std::wcslen(b));
}

bool find_entry(const std::wstring& wide, WIN32_FIND_DATAW& found) {
    found = {};
    const HANDLE search = FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

File file_of(HANDLE handle) {
    return File(handle == INVALID_HANDLE_VALUE ? File::none : handle);
}

File open_wide_to_look(const std::wstring& wide, bool the_link_itself) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (the_link_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return file_of(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, flags, nullptr));
}

bool is_device_name(const std::wstring& wide) {
    return wide.size() > 4 && is_verbatim(wide) && wide.find(L'\\', 4) == std::wstring::npos;
}

bool device_in_the_way(const std::wstring& wide, DWORD error) {
    return error == ERROR_PIPE_BUSY ||
           (is_device_name(wide) && !missing_error(error) && error != ERROR_FILENAME_EXCED_RANGE);
}

namespace {

// True when the last part of `wide` is longer than its file system takes
// (what the volume says, else NTFS's, FAT's and exFAT's 255 UTF-16 units).
// Windows says of such a name only that it is missing or cannot be parsed.
bool last_part_too_long(const std::wstring& wide) {
    const std::size_t last = wide.find_last_of(L'\\');
    if (last == std::wstring::npos) {
        return false;
    }
    DWORD longest = 0;
    const File directory = open_wide_to_look(wide.substr(0, last + 1), false);
    if (!directory.is_open() ||
        !GetVolumeInformationByHandleW(directory.native(), nullptr, 0, nullptr, &longest, nullptr,
                                       nullptr, 0) ||
        longest == 0) {
        longest = 255;
    }
    return wide.size() - last - 1 > longest;
}

// The 128-bit file ID where the system has it (FileIdInfo: Windows 8 and
// later, and Wine), else the 64-bit file index. On NTFS the one is the other
// widened, so every process sees the same identity either way.
FileId id_of(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information) {
    FILE_ID_INFO id_info {};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id_info, sizeof id_info)) {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        for (int i = 7; i >= 0; --i) {
            low = (low << 8) | id_info.FileId.Identifier[i];
            high = (high << 8) | id_info.FileId.Identifier[i + 8];
        }
        return {id_info.VolumeSerialNumber, high, low};
    }
    return {information.dwVolumeSerialNumber, 0,
            (std::uint64_t {information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

} // namespace

File open_to_look(const std::string& name, bool the_link_itself, std::wstring& wide) {
    if (!system_name(name, wide)) {
        return File();
    }
    File file = open_wide_to_look(wide, the_link_itself);
    if (!file.is_open()) {
        // A backup name that could never be made is refused before anything
        // is done.
        DWORD error = GetLastError();
        if ((missing_error(error) || error == ERROR_INVALID_NAME) && last_part_too_long(wide)) {
            error = ERROR_FILENAME_EXCED_RANGE;
        }
        fail_with(error);
    }
    return file;
}

File open_to_look(const std::string& name, bool the_link_itself) {
    std::wstring wide;
    return open_to_look(name, the_link_itself, wide);
}

bool info_of(HANDLE handle, FileInfo& info) {
    info = FileInfo {};
    // What the system cannot type (the pipes' name space itself gives
    // FILE_TYPE_UNKNOWN) is no disk file either.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        info.kind = FileKind::other;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information {};
    if (!GetFileInformationByHandle(handle, &information)) {
        return fail_with_last_error();
    }
    info.kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
                                                                               : FileKind::regular;
    info.id = id_of(handle, information);
    info.size = (std::uint64_t {information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    info.links = information.nNumberOfLinks;
    info.modified = static_cast<std::int64_t>(
        (std::uint64_t {information.ftLastWriteTime.dwHighDateTime} << 32) |
        information.ftLastWriteTime.dwLowDateTime); // 100 ns since 1601
    // The change time, which writes, truncations and attribute changes move
    // on too; only FileBasicInfo has it.
    FILE_BASIC_INFO basic {};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return fail_with_last_error();
    }
    info.changed = basic.ChangeTime.QuadPart;
    return true;
}

Lookup look_at(const std::string& name, bool the_link_itself, FileInfo& info, File& file,
               std::wstring& wide) {
    file = open_to_look(name, the_link_itself, wide);
    if (!file.is_open()) {
        const DWORD error = GetLastError();
        if (device_in_the_way(wide, error)) {
            info = FileInfo {};
            return Lookup::found;
        }
        return missing_error(error) ? Lookup::missing : Lookup::failed;
    }
    if (!info_of(file.native(), info)) {
        return Lookup::failed;
    }
    if (is_device_name(wide)) {
        info = FileInfo {};
    }
    return Lookup::found;
}

Lookup look_at(const std::string& name, bool the_link_itself, FileInfo& info) {
    File file;
    std::wstring wide;
    return look_at(name, the_link_itself, info, file, wide);
}

Lookup entry_info(const std::string& name, FileInfo& info) {
    return look_at(name, true, info);
}

DWORD attributes_at(const std::wstring& name) {
    return GetFileAttributesW(name.c_str());
}

bool set_attributes(const std::wstring& name, DWORD attributes) {
    // Not the directory, reparse point or compression bits GetFileAttributes
    // reports; FILE_ATTRIBUTE_NORMAL is "none".
    attributes &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return SetFileAttributesW(name.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL) !=
           0;
}

bool BriefHold::wait_after(DWORD error) {
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || waited_ >= LIMIT) {
        return false;
    }
    const DWORD delay = std::min(delay_, LIMIT - waited_);
    Sleep(delay);
    waited_ += delay;
    delay_ = std::min<DWORD>(delay_ * 2, 500);
    return true;
}

} // namespace platform::windows

#include "platform/handle_windows.h"

#include "platform/error_windows.h"
#include "platform/system_name_windows.h"

#include <cerrno>
#include <cstdint>

namespace platform::windows {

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

Lookup describe(const std::string& name, bool the_link_itself, FileInfo& info, File& file,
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

Lookup describe(const std::string& name, bool the_link_itself, FileInfo& info) {
    File file;
    std::wstring wide;
    return describe(name, the_link_itself, info, file, wide);
}

Lookup entry_info(const std::string& name, FileInfo& info) {
    return describe(name, true, info);
}

} // namespace platform::windows

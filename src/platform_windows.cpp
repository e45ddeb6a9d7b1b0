// Windows (MinGW-w64 and MSVC): the Win32 API and the C runtime's stream
// functions, nothing newer than what both toolchains ship and Windows 7 has
// (where a newer call is tried, an older one stands behind it).
//
// Names reach the system only through system_name(), which turns the tool's
// names (UTF-8, see platform.h) into the full paths, in UTF-16 and in the
// "\\?\" form that has no MAX_PATH limit, that the ...W calls take, each
// part spelt as the file system holds it: no code page is involved, and the
// rules for names live there and nowhere else. Text leaves through
// put_text(), in UTF-16 to a console and in UTF-8 elsewhere.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>
#include <winioctl.h>

namespace platform {

namespace {

// A handle that is closed when its owner goes. Holds nothing for both
// INVALID_HANDLE_VALUE (what CreateFile fails with) and nullptr (what
// CreateMutex fails with).
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        close();
    }

    explicit operator bool() const {
        return handle_ != nullptr;
    }
    HANDLE get() const {
        return handle_;
    }
    // Gives the handle up to a new owner (the C runtime's descriptor).
    HANDLE release() {
        return std::exchange(handle_, nullptr);
    }

private:
    void close() {
        if (handle_ != nullptr) {
            // Keeps the error of the failure being reported, if any.
            const DWORD saved = GetLastError();
            CloseHandle(handle_);
            SetLastError(saved);
        }
    }

    HANDLE handle_ = nullptr;
};

// errno for the Win32 errors the file calls below can meet; the C runtime
// does the same for its own functions, but its table is not public.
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

// Sets errno, and the system's last error for the callers that read it.
bool fail_with(DWORD error) {
    SetLastError(error);
    errno = errno_from_win32(error);
    return false;
}

bool fail_with_last_error() {
    return fail_with(GetLastError());
}

// The attributes a file keeps across a run.
constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// --- Names ----------------------------------------------------------------
//
// The tool carries names in UTF-8, generalised so that a lone surrogate
// (which a Windows name may hold) is encoded like any other code point, as
// WTF-8 does; the system takes them in UTF-16. The two conversions below
// undo each other exactly and consult no code page, so that no name ever
// turns into another on its way.

constexpr wchar_t REPLACEMENT_CHARACTER = 0xFFFD;

bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
        return;
    }
    if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (code & 0x3F));
}

// UTF-16 to UTF-8; a lone surrogate is kept, or with `for_reading` (text
// that leaves the process in UTF-8, which has no lone surrogates) becomes
// U+FFFD.
std::string narrow_of(const wchar_t* text, std::size_t size, bool for_reading = false) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t code = static_cast<std::uint16_t>(text[i]);
        const std::uint32_t next = i + 1 < size ? static_cast<std::uint16_t>(text[i + 1]) : 0;
        if (is_high_surrogate(code) && is_low_surrogate(next)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (for_reading && (is_high_surrogate(code) || is_low_surrogate(code))) {
            code = REPLACEMENT_CHARACTER;
        }
        append_utf8(out, code);
    }
    return out;
}

// UTF-8 to UTF-16. false (EINVAL) on bytes that no UTF-16 gives, or with
// `lenient` (text that is only shown) each such byte becomes U+FFFD.
bool wide_of(const std::string& text, std::wstring& wide, bool lenient = false) {
    wide.clear();
    wide.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80                    ? 1
                                   : lead >= 0xC2 && lead <= 0xDF ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                  : 0;
        std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        bool valid = length != 0 && text.size() - i >= length;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // No overlong forms, nothing beyond U+10FFFF.
        valid = valid && !(length == 3 && code < 0x800) &&
                !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
        if (!valid) {
            if (!lenient) {
                return fail_with(ERROR_NO_UNICODE_TRANSLATION);
            }
            wide += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(code);
        }
        i += length;
    }
    return true;
}

bool is_separator(wchar_t c, bool verbatim) {
    return c == L'\\' || (!verbatim && c == L'/');
}

// "\\?\" (and the NT form "\??\"): the system takes the rest as it stands,
// without turning '/' into '\', resolving "." and "..", dropping trailing
// dots and spaces, or the MAX_PATH limit.
bool is_verbatim(const std::wstring& name) {
    return name.size() >= 4 && name[0] == L'\\' && (name[1] == L'\\' || name[1] == L'?') &&
           name[2] == L'?' && name[3] == L'\\';
}

// "\\.\" or "\\?\", with either separator where the system allows it: a
// prefix that names no directory entry.
bool has_device_prefix(const std::wstring& name) {
    return is_verbatim(name) ||
           (name.size() >= 4 && is_separator(name[0], false) && is_separator(name[1], false) &&
            (name[2] == L'.' || name[2] == L'?') && is_separator(name[3], false));
}

bool same_ignoring_case(const wchar_t* a, std::size_t a_size, const wchar_t* b,
                        std::size_t b_size) {
    return CompareStringOrdinal(a, static_cast<int>(a_size), b, static_cast<int>(b_size), TRUE) ==
           CSTR_EQUAL;
}

bool same_ignoring_case(const std::wstring& a, const wchar_t* b) {
    return same_ignoring_case(a.data(), a.size(), b, std::wcslen(b));
}

// The size of the start of `name` that names no directory entry: a device
// or verbatim prefix with what follows it up to the first entry (the drive
// "C:\", "UNC\server\share\", a volume's GUID name, the "pipe\" of the
// pipes), a drive, a server and its share, and the separators after it.
std::size_t root_size(const std::wstring& name, bool verbatim) {
    const auto separator_at = [&](std::size_t i) {
        return i < name.size() && is_separator(name[i], verbatim);
    };
    const auto past_part = [&](std::size_t i) {
        while (i < name.size() && !separator_at(i)) {
            ++i;
        }
        return i;
    };
    const auto past_separators = [&](std::size_t i) {
        while (separator_at(i)) {
            ++i;
        }
        return i;
    };
    if (has_device_prefix(name)) {
        const std::size_t first_end = past_part(4);
        std::size_t end = past_separators(first_end);
        if (same_ignoring_case(name.data() + 4, first_end - 4, L"UNC", 3)) {
            end = past_separators(past_part(end));
            end = past_separators(past_part(end));
        }
        return end;
    }
    if (separator_at(0) && separator_at(1)) {
        return past_separators(past_part(past_separators(past_part(2))));
    }
    if (name.size() >= 2 && name[1] == L':') {
        return past_separators(2);
    }
    return past_separators(0);
}

// The full path of `name` in the form the system's calls take beyond
// MAX_PATH: "\\?\" before a drive, "\\?\UNC\" for a server's share, and
// "\\?\" instead of "\\.\", after GetFullPathNameW has done what the system
// does with a name (the current directory, "." and "..", '/', trailing dots
// and spaces, device names such as NUL). Devices and pipes keep their
// names. A "\\?\" name is taken as it stands, as the system takes it.
bool full_path(const std::wstring& name, std::wstring& full) {
    if (is_verbatim(name)) {
        full = name;
        return true;
    }
    DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    for (;;) {
        if (size == 0) {
            return fail_with_last_error();
        }
        full.assign(size, L'\0');
        const DWORD got = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
        if (got == 0) {
            return fail_with_last_error();
        }
        if (got < size) {
            full.resize(got);
            break;
        }
        size = got; // the current directory changed meanwhile
    }
    if (has_device_prefix(full)) {
        full.replace(0, 4, L"\\\\?\\");
    } else if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
        full.replace(0, 2, L"\\\\?\\UNC\\");
    } else if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        full.insert(0, L"\\\\?\\");
    }
    return true;
}

// True for a part of a name that can be looked up as one directory entry:
// no "." or "..", nothing that FindFirstFileW would take for a wildcard
// ('*', '?', and the DOS wildcards '<', '>', '"'), no stream (':').
bool is_entry_name(const std::wstring& part) {
    return !part.empty() && part != L"." && part != L".." &&
           part.find_first_of(L"*?<>\"|:") == std::wstring::npos &&
           std::none_of(part.begin(), part.end(), [](wchar_t c) { return c < 0x20; });
}

// `name` with each ".." part taken away together with the name before it,
// as GetFullPathNameW does, by text: Windows never looks up the part that
// ".." goes back from, so "nothere\..\tool.exe" is tool.exe whether or not
// a folder nothere exists. A ".." that leads above where the name starts
// (its root, or the current directory of a relative name) stays, for
// GetFullPathNameW; so does ".", which the backup-name rule reads as typed
// (".\cmd" gives ".bak"). `root` is the size of the part that names no
// entry (root_size).
std::wstring without_parent_steps(const std::wstring& name, std::size_t root, bool verbatim) {
    struct Part {
        std::wstring text;
        std::wstring separators; // those that follow it
    };
    std::vector<Part> parts;
    std::size_t at = root;
    while (at < name.size()) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end], verbatim)) {
            ++end;
        }
        std::size_t next = end;
        while (next < name.size() && is_separator(name[next], verbatim)) {
            ++next;
        }
        Part part {name.substr(at, end - at), name.substr(end, next - end)};
        if (part.text == L".." && !parts.empty() && parts.back().text != L"." &&
            parts.back().text != L"..") {
            parts.pop_back();
            if (!parts.empty()) {
                // What followed the ".." follows the part before it now:
                // nothing after a last part, as typed.
                parts.back().separators = part.separators;
            }
        } else {
            parts.push_back(std::move(part));
        }
        at = next;
    }
    std::wstring kept = name.substr(0, root);
    for (const Part& part : parts) {
        kept += part.text;
        kept += part.separators;
    }
    // "sub\.." is the current directory itself.
    return kept.empty() ? std::wstring(L".") : kept;
}

// `name` with every part that names an existing entry spelt as the file
// system holds it (the long name for an 8.3 short one, the entry's letter
// case), and the dots and spaces that end its last part dropped where the
// system drops them (not after "\\?\", not from "." and ".."), after the
// ".." steps are taken by text (without_parent_steps). Everything else
// stays as typed: the separators, a relative name relative, the parts from
// the first one that is not there. Where a part cannot be looked up, it
// stays as typed too.
std::wstring stored_spelling(const std::wstring& typed) {
    const bool verbatim = is_verbatim(typed);
    const std::size_t root = root_size(typed, verbatim);
    // "\\?\" turns off every change of the text, ".." included.
    std::wstring name = verbatim ? typed : without_parent_steps(typed, root, verbatim);
    if (!verbatim) {
        std::size_t last = name.size();
        while (last > root && !is_separator(name[last - 1], verbatim)) {
            --last;
        }
        const std::wstring part = name.substr(last);
        const std::size_t kept = part.find_last_not_of(L". ");
        if (part != L"." && part != L".." && kept != std::wstring::npos) {
            name.resize(last + kept + 1);
        }
    }
    std::wstring held = name.substr(0, root);
    std::size_t at = root;
    bool looking = true;
    while (at < name.size()) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end], verbatim)) {
            ++end;
        }
        const std::wstring part = name.substr(at, end - at);
        std::wstring spelt = part;
        std::wstring query;
        if (looking && is_entry_name(part) && full_path(held + part, query)) {
            WIN32_FIND_DATAW found {};
            const HANDLE search = FindFirstFileW(query.c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) {
                looking = false; // nothing there, nor under it
            } else {
                FindClose(search);
                if (same_ignoring_case(part, found.cFileName) ||
                    same_ignoring_case(part, found.cAlternateFileName)) {
                    spelt = found.cFileName;
                }
            }
        }
        held += spelt;
        std::size_t next = end;
        while (next < name.size() && is_separator(name[next], verbatim)) {
            ++next;
        }
        held.append(name, end, next - end);
        at = next;
    }
    return held;
}

// `name` as the system's calls take it: the full path (full_path) of its
// held spelling (stored_spelling), in UTF-16. Paths of any length the system
// takes, up to its own limit of 32,767 characters. false with errno when
// the name cannot be had.
bool system_name(const std::string& name, std::wstring& wide) {
    wide.clear();
    if (name.empty()) {
        return fail_with(ERROR_FILE_NOT_FOUND);
    }
    std::wstring typed;
    if (!wide_of(name, typed)) {
        return false;
    }
    if (typed.find(L'\0') != std::wstring::npos) {
        return fail_with(ERROR_INVALID_NAME);
    }
    return full_path(stored_spelling(typed), wide);
}

// Opens the system name `wide` to look at it only: attribute access with
// every sharing mode does not disturb a file that another program has
// open, and backup semantics let it open directories too. With
// `the_link_itself` a link is opened, not what it leads to (where the
// system can: Wine opens what it leads to). The error is left in
// GetLastError.
Handle open_wide_to_look(const std::wstring& wide, bool the_link_itself) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (the_link_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return Handle(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr));
}

bool missing_error(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// True for a system name in the name space of the devices themselves, with
// no directory entry in it: \\?\NUL, \\?\CON, \\?\COM1, a volume (\\?\C:),
// as "\\.\NUL" or a bare "NUL" become. Whatever opens under such a name
// (a volume opens as a disk file) is no file of a file system.
bool is_device_name(const std::wstring& wide) {
    return wide.size() > 4 && is_verbatim(wide) && wide.find(L'\\', 4) == std::wstring::npos;
}

// True when a failed open of the system name `wide` with `error` still
// found something there that is no file: a named pipe with every instance
// in use (an earlier look took one), or a device that would not open for
// us (the console without one, a port in use).
bool device_in_the_way(const std::wstring& wide, DWORD error) {
    return error == ERROR_PIPE_BUSY ||
           (is_device_name(wide) && !missing_error(error) && error != ERROR_FILENAME_EXCED_RANGE);
}

// True when the last part of the system name `wide` is longer than the file
// system there takes (what its volume says, else the 255 UTF-16 units of
// NTFS, FAT and exFAT). Windows says of such a name only that it is not
// there, or that it cannot be parsed.
bool last_part_too_long(const std::wstring& wide) {
    const std::size_t last = wide.find_last_of(L'\\');
    if (last == std::wstring::npos) {
        return false;
    }
    DWORD longest = 0;
    const Handle directory = open_wide_to_look(wide.substr(0, last + 1), false);
    if (!directory ||
        !GetVolumeInformationByHandleW(directory.get(), nullptr, 0, nullptr, &longest, nullptr,
                                       nullptr, 0) ||
        longest == 0) {
        longest = 255;
    }
    return wide.size() - last - 1 > longest;
}

// open_wide_to_look for `name`, with the error in GetLastError and errno;
// `wide` receives the system name. A name too long for its file system is
// that (ENAMETOOLONG), not missing: a backup name that could never be made
// is refused before anything is done.
Handle open_to_look(const std::string& name, bool the_link_itself, std::wstring& wide) {
    if (!system_name(name, wide)) {
        return Handle();
    }
    Handle handle = open_wide_to_look(wide, the_link_itself);
    if (!handle) {
        DWORD error = GetLastError();
        if ((missing_error(error) || error == ERROR_INVALID_NAME) && last_part_too_long(wide)) {
            error = ERROR_FILENAME_EXCED_RANGE;
        }
        fail_with(error);
    }
    return handle;
}

Handle open_to_look(const std::string& name, bool the_link_itself) {
    std::wstring wide;
    return open_to_look(name, the_link_itself, wide);
}

// The 128-bit file ID where the system has it (FileIdInfo, Windows 8 and
// later, and Wine), else the 64-bit file index: on NTFS the one is the
// other widened, so every process sees the same identity either way.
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

// Kind, identity, size, time and attributes of the open file `handle`.
// Devices (NUL, CON) and pipes are FileKind::other.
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
    info.modified = static_cast<std::int64_t>(
        (std::uint64_t {information.ftLastWriteTime.dwHighDateTime} << 32) |
        information.ftLastWriteTime.dwLowDateTime); // 100 ns since 1601
    // The change time, which a write, a truncation and a change of the
    // attributes move on too; only FileBasicInfo has it.
    FILE_BASIC_INFO basic {};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return fail_with_last_error();
    }
    info.changed = basic.ChangeTime.QuadPart;
    info.attributes =
        information.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    return true;
}

// The directory that holds `name`, as a name that can be opened: "." for
// a bare name, "C:." for the drive-relative "C:tool".
std::string directory_of(const std::string& name) {
    const std::string part = directory_part(name);
    return part.empty() || part.back() == ':' ? part + "." : part;
}

// The identity of the directory `directory`; false with errno.
bool directory_id(const std::string& directory, FileId& id) {
    const Handle handle = open_to_look(directory, false);
    FileInfo info;
    if (!handle || !info_of(handle.get(), info)) {
        return false;
    }
    if (info.kind != FileKind::directory) {
        errno = ENOTDIR;
        return false;
    }
    id = info.id;
    return true;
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

// Wraps an open handle in a C stream; the handle is closed when that fails.
std::FILE* stream_of(Handle handle, int flags, const char* mode) {
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), flags);
    if (fd < 0) {
        return nullptr; // errno set; the handle is still ours and closes
    }
    handle.release();
    std::FILE* file = _fdopen(fd, mode);
    if (file == nullptr) {
        const int saved = errno;
        _close(fd);
        errno = saved;
    }
    return file;
}

HANDLE handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// The attributes of `name` (links not followed), or INVALID_FILE_ATTRIBUTES
// with the error in GetLastError.
DWORD attributes_at(const std::wstring& name) {
    return GetFileAttributesW(name.c_str());
}

// SetFileAttributes with only the attributes it sets (not the directory,
// reparse point or compression bits GetFileAttributes reports), and 0 for
// "none" (FILE_ATTRIBUTE_NORMAL).
bool set_attributes(const std::wstring& name, DWORD attributes) {
    attributes &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return SetFileAttributesW(name.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL) !=
           0;
}

// What stands under `name` itself, a link not followed where the system
// can (open_wide_to_look): 1 with its kind, identity, size and times, 0 when
// nothing stands there, -1 on other errors with errno. A named pipe with
// every instance in use (an earlier look took one) is there, as a pipe.
int entry_info(const std::string& name, FileInfo& info) {
    std::wstring wide;
    const Handle handle = open_to_look(name, true, wide);
    if (!handle) {
        const DWORD error = GetLastError();
        if (device_in_the_way(wide, error)) {
            info = FileInfo {};
            return 1;
        }
        return missing_error(error) ? 0 : -1;
    }
    if (!info_of(handle.get(), info)) {
        return -1;
    }
    if (is_device_name(wide)) {
        info = FileInfo {};
    }
    return 1;
}

// --- Links ------------------------------------------------------------------

// Where the system found the open file, every link on the way followed, in
// the NT form that every volume has, with a drive letter or without. false
// when the system cannot tell.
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

// Whether the entry `wide` itself, open as `entry` with
// FILE_FLAG_OPEN_REPARSE_POINT, is a reparse point that stands for another
// name: a symbolic link or a junction (IsReparseTagNameSurrogate). Windows
// marks every reparse point in the attributes of its entry; Wine marks only
// its links to directories, and tells no tag for them (0), which counts as
// a link. Other reparse points (a OneDrive file not yet on the disk, a
// deduplicated file) hold their own data: files. false with errno.
bool is_link_entry(const std::wstring& wide, HANDLE entry, bool& link) {
    link = false;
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

// True when the file the system name `wide` leads to is not the entry
// under that name: under Wine, a Unix link to a file, which Wine shows as
// that file (its attributes, its identity, no reparse point). The file's
// final path then lies in another directory, or has another name there
// than the entry's. Where the system cannot tell, false. (On Windows a
// hard link's final path is the name it was opened by.)
bool leads_elsewhere(const std::wstring& wide) {
    const std::size_t last = wide.find_last_of(L'\\');
    if (last == std::wstring::npos || last + 1 == wide.size() ||
        !is_entry_name(wide.substr(last + 1))) {
        return false;
    }
    const Handle file = open_wide_to_look(wide, false);
    const Handle directory = open_wide_to_look(wide.substr(0, last + 1), false);
    std::wstring file_path;
    std::wstring directory_path;
    if (!file || !directory || !final_path_of(file.get(), file_path) ||
        !final_path_of(directory.get(), directory_path)) {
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
    WIN32_FIND_DATAW found {};
    const HANDLE search = FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return !same_ignoring_case(file_path.data() + split + 1, file_path.size() - split - 1,
                               found.cFileName, std::wcslen(found.cFileName));
}

// --- Interrupts -----------------------------------------------------------
//
// The console runs its handler on a thread of its own while the run goes
// on. The guard orders it with the main thread: the handler waits until no
// hold is left, then deletes the registered file and ends the process.

SRWLOCK interrupt_guard = SRWLOCK_INIT;
CONDITION_VARIABLE holds_released = CONDITION_VARIABLE_INIT;
int held_depth = 0; // guarded
// Guarded; empty: nothing to remove. Never destroyed: the handler may run
// while the process ends, after the destructors of static objects.
std::wstring& name_to_remove = *new std::wstring;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE; // the next handler, in the end the system's own
    }
    // For the closing of the console window the system waits some seconds
    // (five on Windows 10) and then ends the process itself: a switch that
    // takes longer than that is cut off as by a kill, which leaves the
    // original under the target or the backup name.
    AcquireSRWLockExclusive(&interrupt_guard);
    while (held_depth > 0) {
        SleepConditionVariableSRW(&holds_released, &interrupt_guard, INFINITE, 0);
    }
    if (!name_to_remove.empty()) {
        DeleteFileW(name_to_remove.c_str());
    }
    // With the guard still taken, so that the main thread starts no further
    // step. TerminateProcess, not ExitProcess: the main thread may be in the
    // middle of a C runtime call whose lock ExitProcess's clean-up would
    // wait for. The status is the one the system's own handler gives.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE; // not reached
}

// --- The lock -------------------------------------------------------------

// A named mutex in the global namespace, so that runs from other sessions
// (another user logged on, a service) meet at it too. Everyone may wait for
// it and release it, nothing more: a run of another user may take its turn
// but not change the mutex.
Handle directory_mutex(const FileId& id) {
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"Global\\slotpatch-%016llx-%016llx%016llx",
                  static_cast<unsigned long long>(id.volume),
                  static_cast<unsigned long long>(id.index_high),
                  static_cast<unsigned long long>(id.index));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // SYNCHRONIZE | MUTEX_MODIFY_STATE for Everyone.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;;0x00100001;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
        return Handle();
    }
    SECURITY_ATTRIBUTES security {sizeof security, descriptor, FALSE};
    Handle mutex(CreateMutexExW(&security, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE));
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    SetLastError(error);
    return mutex;
}

// Waits for the mutex; an abandoned one (its last owner was killed) is ours
// all the same: whatever that run left is removed by this one.
bool wait_for(const Handle& mutex) {
    const DWORD waited = WaitForSingleObject(mutex.get(), INFINITE);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED || fail_with_last_error();
}

// The locks of this run; held until the process ends, when Windows
// releases them.
std::vector<Handle> held_locks;

// --- The switch -----------------------------------------------------------

// Another program that has a file open for a moment (a virus scanner looking
// at a new file, an indexer, a backup agent) makes a rename, a replace or a
// delete fail with a sharing or lock violation. Such a step is tried again
// for about 3 seconds in all: this waits before the next try, 10 ms at first
// and twice as long each time, at most 500 ms, counting the time waited in
// `waited`; false, without waiting, for another error or once the time is
// up.
class BriefHold {
public:
    bool wait_after(DWORD error) {
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) ||
            waited_ >= LIMIT) {
            return false;
        }
        const DWORD delay = std::min(delay_, LIMIT - waited_);
        Sleep(delay);
        waited_ += delay;
        delay_ = std::min<DWORD>(delay_ * 2, 500);
        return true;
    }

private:
    static constexpr DWORD LIMIT = 3000; // milliseconds
    DWORD waited_ = 0;
    DWORD delay_ = 10;
};

bool record(SwitchFailure& failure, const std::string& name, int error_number,
            Aftermath aftermath = Aftermath::unchanged) {
    failure.error_number = error_number;
    failure.name = name;
    failure.aftermath = aftermath;
    return false;
}

// Which of the files ReplaceFile moves could not be moved, after it failed
// with `error`: ReplaceFile's own codes say only which step failed. A
// directory under the backup name, then the first file that cannot be
// opened for deleting (in use without delete sharing, or not ours to
// change), then an older backup or a ready file that is open at all
// (Windows replaces no open file, whatever its sharing, and ReplaceFile
// takes the ready file for itself alone). false when none is in the way
// (any more): then the step that failed names the file, the ready file or
// else the target.
bool find_culprit(const SwitchPlan& plan, const std::wstring& wide_target,
                  const std::wstring& wide_backup, const std::wstring& wide_ready, DWORD error,
                  std::string& name, int& error_number, DWORD& culprit_error) {
    culprit_error = error;
    const DWORD backup_attributes = attributes_at(wide_backup);
    if (backup_attributes != INVALID_FILE_ATTRIBUTES &&
        (backup_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        name = plan.backup;
        error_number = EISDIR;
        return true;
    }
    struct Look {
        const std::string* narrow;
        const std::wstring* wide;
        DWORD sharing;
    };
    constexpr DWORD ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const Look looks[] = {{&plan.backup, &wide_backup, ALL},
                          {&plan.target, &wide_target, ALL},
                          {&plan.ready, &wide_ready, ALL},
                          {&plan.backup, &wide_backup, 0},
                          {&plan.ready, &wide_ready, 0}};
    for (const Look& look : looks) {
        const Handle handle(CreateFileW(look.wide->c_str(), DELETE, look.sharing, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!handle && !missing_error(GetLastError())) {
            culprit_error = GetLastError();
            name = *look.narrow;
            error_number = errno_from_win32(culprit_error);
            return true;
        }
    }
    const bool ready_stuck =
        error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
    name = ready_stuck ? plan.ready : plan.target;
    error_number = errno_from_win32(error);
    return false;
}

// The identity of what stands under the system name `wide` itself; false
// when nothing does or it cannot be looked at.
bool entry_is(const std::wstring& wide, const FileId& id) {
    const Handle handle = open_wide_to_look(wide, true);
    FileInfo info;
    return handle && info_of(handle.get(), info) && info.kind == FileKind::regular && info.id == id;
}

} // namespace

void prepare_process() {
    // No signal stands between a failed write and its error return here: a
    // write to a pipe whose reader has gone simply fails (the C runtime says
    // EINVAL). The C runtime keeps descriptors 0 to 2 reserved even when the
    // process was started without standard handles, so no file opened later
    // takes their place. Standard output and error stay in text mode, as
    // every Windows program writes its lines: "\n" goes out as CR LF.
    //
    // Ctrl-C, Ctrl-Break and the closing of the console window come to
    // on_console_event. A process started with Ctrl-C ignored (a new process
    // group, or a parent that said so) keeps ignoring it: the system calls
    // no handler for it then. Failure leaves the system's own handler,
    // which ends the process without removing the new file, as a kill does.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::FILE* notice_stream() {
    // A program started without a standard output (an installer that runs
    // us detached, say) gets the null device for its notices, as on POSIX
    // systems; the C runtime cannot reopen a standard stream it never had.
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        if (std::FILE* null_device = _wfopen(L"NUL", L"w")) {
            return null_device;
        }
    }
    return stdout;
}

bool is_system_help_option(const std::string& arg) {
    return arg == "/?";
}

std::string interrupted_status_text() {
    return "0xC000013A\n(STATUS_CONTROL_C_EXIT) when ended by Ctrl-C, Ctrl-Break or the\nclosing "
           "of "
           "the console window";
}

std::string manual_location() {
    return "README.md beside slotpatch.exe";
}

bool is_dir_separator(char c) {
    // ':' ends a drive prefix, as in "C:tool" (tool in drive C's current
    // directory).
    return c == '\\' || c == '/' || c == ':';
}

std::string directory_part(const std::string& name) {
    for (std::size_t i = name.size(); i > 0; --i) {
        if (is_dir_separator(name[i - 1])) {
            return name.substr(0, i);
        }
    }
    return {};
}

std::string argument_of(const wchar_t* argument) {
    return narrow_of(argument, std::wcslen(argument));
}

bool put_text(std::FILE* stream, const std::string& text) {
    std::wstring wide;
    wide_of(text, wide, true);
    const int fd = _fileno(stream);
    const HANDLE handle =
        fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
        // A file or a pipe: in the code page in which the program that
        // started this one decodes what it reads (an installer's nsExec,
        // cmd's for /f, PowerShell 5): the ANSI code page, or UTF-8 where
        // the console's output code page is UTF-8 (chcp 65001). A process
        // without a console gets 0 there, and the ANSI code page.
        const UINT code_page = GetConsoleOutputCP() == CP_UTF8 ? CP_UTF8 : GetACP();
        std::string bytes;
        if (code_page == CP_UTF8) {
            bytes = narrow_of(wide.data(), wide.size(), true);
        } else if (!wide.empty()) {
            // What the code page cannot hold becomes '?', never a look-alike
            // that would read as another name.
            const int size = static_cast<int>(wide.size());
            const int needed = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(),
                                                   size, nullptr, 0, "?", nullptr);
            if (needed <= 0) {
                return fail_with_last_error();
            }
            bytes.resize(static_cast<std::size_t>(needed));
            if (WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                    bytes.data(), needed, "?", nullptr) != needed) {
                return fail_with_last_error();
            }
        }
        return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    }
    // A console takes UTF-16 as it is. What the stream holds goes first.
    if (std::fflush(stream) != 0) {
        return false;
    }
    std::wstring lines;
    lines.reserve(wide.size() + 4);
    for (const wchar_t c : wide) {
        if (c == L'\n') {
            lines += L'\r';
        }
        lines += c;
    }
    std::size_t at = 0;
    while (at < lines.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(lines.size() - at, 8192));
        // Never a surrogate pair cut in two.
        if (chunk > 1 && at + chunk < lines.size() &&
            is_high_surrogate(static_cast<std::uint16_t>(lines[at + chunk - 1]))) {
            --chunk;
        }
        DWORD written = 0;
        if (!WriteConsoleW(handle, lines.data() + at, chunk, &written, nullptr) || written == 0) {
            return fail_with_last_error();
        }
        at += written;
    }
    return true;
}

// True where the manifest text `manifest` sets the process's code page to
// UTF-8: an activeCodePage element (with any namespace prefix) that holds
// exactly "UTF-8". Windows takes the value case-sensitively, and so does
// this; Wine also takes "utf-8", which a target on Windows would not get.
// "Legacy", a locale name and anything else leave the ANSI code page. A
// manifest in UTF-16 (with its byte order mark) is read by its ASCII
// characters.
bool manifest_says_utf8(std::string manifest) {
    if (manifest.size() >= 2 && static_cast<unsigned char>(manifest[0]) == 0xFF &&
        static_cast<unsigned char>(manifest[1]) == 0xFE) {
        std::string ascii;
        for (std::size_t i = 2; i + 1 < manifest.size(); i += 2) {
            ascii += manifest[i + 1] == '\0' ? manifest[i] : '\x80';
        }
        manifest = std::move(ascii);
    }
    const std::string element = "activeCodePage";
    for (std::size_t at = manifest.find(element); at != std::string::npos;
         at = manifest.find(element, at + 1)) {
        const std::size_t end = at + element.size();
        if (at == 0 || (manifest[at - 1] != '<' && manifest[at - 1] != ':') ||
            end >= manifest.size() ||
            (manifest[end] != '>' && manifest[end] != ' ' && manifest[end] != '\t' &&
             manifest[end] != '\r' && manifest[end] != '\n')) {
            continue;
        }
        // A closing tag, </activeCodePage>, is no setting.
        std::size_t open = manifest.rfind('<', at);
        if (open == std::string::npos || manifest.compare(open, 2, "</") == 0) {
            continue;
        }
        const std::size_t close = manifest.find('>', end);
        if (close == std::string::npos || manifest[close - 1] == '/') {
            return false;
        }
        const std::size_t text_end = manifest.find('<', close + 1);
        return text_end != std::string::npos &&
               manifest.compare(close + 1, text_end - close - 1, "UTF-8") == 0;
    }
    return false;
}

// The code page in which `target` reads its patch slots: UTF-8 where the
// manifest in its resources (RT_MANIFEST, ID 1, the one Windows 10 1903 and
// later read for a process) sets it, else the ANSI code page. The system's
// loader reads the resources, as data only: nothing of the file runs. A file
// it cannot load that way (no program, a broken or missing resource
// section, a name it does not take) has no manifest, and so does one whose
// manifest is beyond any real one's size.
UINT target_code_page(const std::string& target) {
    std::wstring wide;
    if (!system_name(target, wide)) {
        return GetACP();
    }
    const HMODULE module = LoadLibraryExW(
        wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        return GetACP();
    }
    constexpr DWORD largest_manifest = 64 * 1024;
    std::string manifest;
    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (found != nullptr) {
        const DWORD size = SizeofResource(module, found);
        const HGLOBAL loaded =
            size > 0 && size <= largest_manifest ? LoadResource(module, found) : nullptr;
        const void* const data = loaded != nullptr ? LockResource(loaded) : nullptr;
        if (data != nullptr) {
            manifest.assign(static_cast<const char*>(data), size);
        }
    }
    // A module loaded as data holds no more than a mapping of the file,
    // which goes when the process ends if FreeLibrary could not unmap it;
    // the run opens the file again, with its own sharing, either way.
    if (!FreeLibrary(module)) {
        SetLastError(ERROR_SUCCESS);
    }
    return manifest_says_utf8(manifest) ? CP_UTF8 : GetACP();
}

bool slot_path_bytes(const std::string& target, const std::string& argument, std::string& bytes,
                     std::string& reason) {
    bytes.clear();
    std::wstring wide;
    if (!wide_of(argument, wide)) {
        reason = std::strerror(errno);
        return false;
    }
    if (wide.empty()) {
        return true;
    }
    // A character that no Windows path holds is refused as given, before it
    // is encoded: in code page 932 the second bytes of some characters are
    // '|' or '\\', which are no such character there. A '"' is what a
    // quoted "[INSTALLDIR]" ending in '\\' turns into on a command line.
    std::size_t position = 0;
    for (const wchar_t c : wide) {
        if (is_low_surrogate(static_cast<std::uint16_t>(c))) {
            continue;
        }
        ++position;
        const unsigned code = static_cast<unsigned>(c);
        if (code < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "U+%04X", code);
            reason = (code < 0x20 ? std::string("control character ")
                                  : "character " + std::string(1, static_cast<char>(code)) + " ") +
                     hex + " at character " + std::to_string(position) +
                     ", which no Windows path holds";
            return false;
        }
    }
    // The target reads its slot with the ...A calls and the C runtime's
    // narrow functions, in its process's code page: UTF-8 where its manifest
    // chose it, else the ANSI code page (which may be UTF-8 too, where the
    // system chose it). UTF-8 has no best fit and no default character,
    // only characters it cannot encode: lone surrogates.
    const UINT code_page = target_code_page(target);
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL* const default_used = utf8 ? nullptr : &used_default;
    const std::string refusal = utf8 && GetACP() != CP_UTF8
                                    ? "character that UTF-8 cannot hold (a lone surrogate), and "
                                      "the target's manifest makes "
                                      "UTF-8 the code page it reads its path in"
                                    : "character outside the ANSI code page (" +
                                          std::to_string(code_page) +
                                          "), in which the target reads its path";
    const int size = static_cast<int>(wide.size());
    const int needed =
        WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr, default_used);
    if (needed <= 0) {
        const DWORD error = GetLastError();
        reason = error == ERROR_NO_UNICODE_TRANSLATION ? refusal
                                                       : (fail_with(error), std::strerror(errno));
        return false;
    }
    bytes.resize(static_cast<std::size_t>(needed));
    if (WideCharToMultiByte(code_page, flags, wide.data(), size, bytes.data(), needed, nullptr,
                            default_used) != needed) {
        fail_with_last_error();
        reason = std::strerror(errno);
        bytes.clear();
        return false;
    }
    // What is written must read back as the argument: no character may
    // have become another.
    std::wstring back;
    if (!used_default) {
        const int back_size =
            MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), needed, nullptr, 0);
        back.resize(static_cast<std::size_t>(std::max(back_size, 0)));
        if (back_size <= 0 || MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                                                  needed, back.data(), back_size) != back_size) {
            back.clear();
        }
    }
    if (used_default || back != wide) {
        reason = refusal;
        bytes.clear();
        return false;
    }
    return true;
}

std::size_t name_prefix_size(const std::string& name) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool device = name.size() >= 4 && separator(name[0]) && separator(name[1]) &&
                        (name[2] == '.' || name[2] == '?') && separator(name[3]);
    const bool nt = name.rfind("\\??\\", 0) == 0;
    return device || nt ? 4 : 0;
}

std::string name_as_stored(const std::string& name) {
    std::wstring typed;
    if (name.empty() || !wide_of(name, typed) || typed.find(L'\0') != std::wstring::npos) {
        return name;
    }
    const std::wstring held = stored_spelling(typed);
    return narrow_of(held.data(), held.size());
}

bool file_info(const std::string& name, FileInfo& info) {
    // The handle, not the C runtime's _stat, tells devices (NUL, CON, named
    // pipes) from files, and takes a name with a trailing separator (dir\ or
    // dir/) for the directory it names.
    std::wstring wide;
    const Handle handle = open_to_look(name, false, wide);
    if (!handle) {
        if (device_in_the_way(wide, GetLastError())) {
            info = FileInfo {};
            return true;
        }
        return false;
    }
    if (!info_of(handle.get(), info)) {
        return false;
    }
    if (is_device_name(wide)) {
        info = FileInfo {};
    }
    return true;
}

int entry_at(const std::string& name, FileKind& kind) {
    std::wstring wide;
    const Handle handle = open_to_look(name, true, wide);
    if (!handle) {
        const DWORD error = GetLastError();
        if (device_in_the_way(wide, error)) {
            kind = FileKind::other;
            return 1;
        }
        return missing_error(error) ? 0 : -1;
    }
    FileInfo info;
    if (!info_of(handle.get(), info)) {
        return -1;
    }
    kind = is_device_name(wide) ? FileKind::other : info.kind;
    if (kind == FileKind::other) {
        return 1;
    }
    bool link = false;
    if (!is_link_entry(wide, handle.get(), link)) {
        return missing_error(GetLastError()) ? 0 : -1;
    }
    if (link || (info.kind == FileKind::regular && leads_elsewhere(wide))) {
        kind = FileKind::link;
    }
    return 1;
}

int entry_id(const std::string& name, FileId& id) {
    FileInfo info;
    const int there = entry_info(name, info);
    if (there > 0) {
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
    // The pattern finds the names; the comparison after it keeps only those
    // that start so as spelt (the pattern matches letter case loosely, and
    // the 8.3 short names too).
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

int is_refused_link(const std::string& name) {
    // Windows renames and deletes no link as a link where it does not know
    // it for one (Wine's links to files), and ReplaceFileW is made for
    // files: every link is refused.
    FileKind kind = FileKind::other;
    const int there = entry_at(name, kind);
    return there <= 0 ? there : kind == FileKind::link ? 1 : 0;
}

int is_relative_link(const std::string& name) {
    const Handle handle = open_to_look(name, true);
    if (!handle) {
        return -1;
    }
    // REPARSE_DATA_BUFFER (ntifs.h, not in the user-mode headers), as far
    // as a symbolic link's flags.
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
    if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        const DWORD error = GetLastError();
        // Not a reparse point at all, or a file system without them.
        if (error == ERROR_NOT_A_REPARSE_POINT || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_NOT_SUPPORTED) {
            return 0;
        }
        fail_with(error);
        return -1;
    }
    SymbolicLinkHead head {};
    if (got < sizeof head) {
        return 0;
    }
    std::copy_n(buffer.data(), sizeof head, reinterpret_cast<unsigned char*>(&head));
    return head.tag == IO_REPARSE_TAG_SYMLINK && (head.flags & SYMLINK_FLAG_RELATIVE) != 0 ? 1 : 0;
}

bool placement_of(const std::string& a, const std::string& b, Placement& placement,
                  std::string& failed) {
    FileId ids[2];
    const std::string* names[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        failed = directory_of(*names[i]);
        if (!directory_id(failed, ids[i])) {
            return false;
        }
    }
    failed.clear();
    placement = ids[0] == ids[1]                 ? Placement::same_directory
                : ids[0].volume == ids[1].volume ? Placement::other_directory
                                                 : Placement::other_file_system;
    return true;
}

std::FILE* open_for_reading(const std::string& name) {
    std::wstring wide;
    if (!system_name(name, wide)) {
        return nullptr;
    }
    // Every sharing mode: others may go on reading and writing it (the run
    // checks afterwards that nobody wrote), and it may be renamed, which
    // the switch does. Opening a named pipe never waits for a writer: with
    // no free instance the open fails (ERROR_PIPE_BUSY).
    Handle handle(CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle) {
        fail_with_last_error();
        return nullptr;
    }
    return stream_of(std::move(handle), _O_RDONLY | _O_BINARY, "rb");
}

bool file_info(std::FILE* file, FileInfo& info) {
    const HANDLE handle = handle_of(file);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return info_of(handle, info);
}

std::FILE* create_exclusive(const std::string& name) {
    std::wstring wide;
    if (!system_name(name, wide)) {
        return nullptr;
    }
    // CREATE_NEW fails on any name that stands, a link (even a dangling
    // one) included, which is thus not followed. Delete sharing lets the
    // interrupt handler delete the file while it is open; the file gets
    // the directory's inherited permissions, as any new file there.
    Handle handle(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        fail_with_last_error();
        return nullptr;
    }
    std::FILE* file = stream_of(std::move(handle), _O_WRONLY | _O_BINARY, "wb");
    if (file == nullptr) {
        const int saved = errno;
        DeleteFileW(wide.c_str());
        errno = saved;
    }
    return file;
}

bool take_over_ownership(std::FILE* file, const FileInfo& original) {
    // Windows files have no owner and mode of the POSIX kind to give; the
    // attributes (and, on Windows itself, the security descriptor) come
    // with the switch.
    (void)file;
    (void)original;
    return true;
}

bool sync_and_close(std::FILE* file) {
    bool ok = std::fflush(file) == 0;
    if (ok && !FlushFileBuffers(handle_of(file))) {
        ok = fail_with_last_error();
    }
    const int saved = errno;
    if (std::fclose(file) != 0 && ok) {
        return false;
    }
    errno = saved;
    return ok;
}

bool sync_read_file(std::FILE* file) {
    // FlushFileBuffers takes only a handle with write access: a second one
    // to the same file, from the first. Where the file cannot be opened for
    // writing (read-only, a running program, open elsewhere without write
    // sharing), nothing can be written to it either, and the system has
    // been writing it back since its last writer closed it.
    const HANDLE reading = handle_of(file);
    if (reading == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    const Handle writing(ReOpenFile(reading, GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
    if (!writing) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
               error == ERROR_WRITE_PROTECT || fail_with(error);
    }
    if (!FlushFileBuffers(writing.get())) {
        const DWORD error = GetLastError();
        // A file system that cannot flush, as EINVAL on POSIX systems.
        return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || fail_with(error);
    }
    return true;
}

int delete_file(const std::string& name) {
    std::wstring wide;
    if (!system_name(name, wide)) {
        return -1;
    }
    const DWORD attributes = attributes_at(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return missing_error(error) ? 0 : (fail_with(error), -1);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return -1;
    }
    // A link Wine shows as a plain file: DeleteFileW would delete the file
    // it leads to, and cannot delete the link.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && leads_elsewhere(wide)) {
        errno = EPERM;
        return -1;
    }
    // DeleteFile leaves a read-only file: the attribute goes first, and
    // comes back when the file stays after all.
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !set_attributes(wide, attributes & ~DWORD {FILE_ATTRIBUTE_READONLY})) {
        const DWORD error = GetLastError();
        return missing_error(error) ? 0 : (fail_with(error), -1);
    }
    BriefHold hold;
    DWORD error = ERROR_SUCCESS;
    do {
        if (DeleteFileW(wide.c_str())) {
            return 1;
        }
        error = GetLastError();
    } while (hold.wait_after(error));
    if (missing_error(error)) {
        return 0;
    }
    if (read_only) {
        set_attributes(wide, attributes);
    }
    fail_with(error);
    return -1;
}

bool move_file(const std::string& from, const std::string& to) {
    std::wstring wide_from;
    std::wstring wide_to;
    if (!system_name(from, wide_from) || !system_name(to, wide_to)) {
        return false;
    }
    FileInfo moved;
    FileInfo replaced;
    const int from_there = entry_info(from, moved);
    const int to_there = from_there < 0 ? -1 : entry_info(to, replaced);
    if (from_there == 0) {
        return fail_with(ERROR_FILE_NOT_FOUND);
    }
    if (to_there < 0) {
        return false;
    }
    if (to_there > 0 && replaced.kind == FileKind::directory) {
        errno = EISDIR;
        return false;
    }
    // Two names of one file (hard links): the file already has the name
    // `to`, so `from` only goes, where Windows would replace one name by
    // the other and Wine, which renames on the Unix side, would do nothing.
    // The same entry spelt twice is renamed (letter case).
    if (to_there > 0 && moved.kind == FileKind::regular && moved.id == replaced.id &&
        !same_ignoring_case(wide_from, wide_to.c_str())) {
        return delete_file(from) >= 0;
    }
    // MoveFileEx replaces no read-only file: the attribute goes for the
    // move, and comes back when the file stays after all.
    const DWORD attributes = to_there > 0 ? attributes_at(wide_to) : INVALID_FILE_ATTRIBUTES;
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

bool sync_directory_of(const std::string& name) {
    // NTFS (and ReFS) keep the changes to directory entries in their
    // journal, which MOVEFILE_WRITE_THROUGH and ReplaceFileW have written
    // out: there is nothing left to sync, nor a call to do it with.
    (void)name;
    return true;
}

// Windows has no watch on one open file that tells of every write
// (ReadDirectoryChangesW watches directories, and asynchronously). The
// last look before the switch compares the size, the last-write time and
// the change time instead, which every write moves on; only a writer that
// keeps the size and sets both times back (SetFileInformationByHandle with
// FileBasicInfo) goes unseen.
void WriteWatch::start(std::FILE* file) {
    (void)file;
}

WriteWatch::~WriteWatch() = default;

bool WriteWatch::saw_write() const {
    return false;
}

bool switch_names(const SwitchPlan& plan, SwitchFailure& failure) {
    // ReplaceFileW does the switch in one call: the target's file takes the
    // backup name, replacing an older backup, and the ready file takes the
    // target name, with (on Windows itself) the target's attributes,
    // security descriptor and named streams. It does so with two renames
    // inside, and a moment between them in which the target name names
    // nothing: the original is under the backup name then, and a run killed
    // just then leaves the ready file for the next run, which finishes the
    // switch. Wine's ReplaceFileW does the same with two MoveFileEx calls,
    // and gives the new file none of the target's attributes or security:
    // these are set here for both. No spare name is needed.
    failure = {};
    std::wstring wide_target;
    std::wstring wide_backup;
    std::wstring wide_ready;
    for (const auto& [narrow, wide] :
         {std::pair {&plan.target, &wide_target}, std::pair {&plan.backup, &wide_backup},
          std::pair {&plan.ready, &wide_ready}}) {
        if (!system_name(*narrow, *wide)) {
            return record(failure, *narrow, errno);
        }
    }
    const DWORD target_attributes = attributes_at(wide_target);
    if (target_attributes == INVALID_FILE_ATTRIBUTES) {
        return record(failure, plan.target, errno_from_win32(GetLastError()));
    }
    FileInfo older;
    const int older_there = entry_info(plan.backup, older);
    if (older_there < 0) {
        return record(failure, plan.backup, errno);
    }
    // Another name of the original under the backup name (a hard link):
    // Wine would rename the target onto it by doing nothing, and then find
    // the target name taken. The name goes for the switch (the file stays
    // under the target's), and comes back if the switch does not happen.
    const bool older_is_original = older_there > 0 && older.kind == FileKind::regular &&
                                   older.id == plan.original &&
                                   !same_ignoring_case(wide_backup, wide_target.c_str());
    const DWORD kept = target_attributes & KEPT_ATTRIBUTES;
    const bool read_only = (kept & FILE_ATTRIBUTE_READONLY) != 0;
    // ReplaceFile takes neither a read-only target nor a read-only new
    // file, and Windows (not Wine) does not replace a read-only older
    // backup: the attribute is cleared for the switch only. The new file
    // takes it after the switch; the rest it takes now. Its archive bit
    // stays set: its content is new.
    if (!set_attributes(wide_ready,
                        (kept & ~DWORD {FILE_ATTRIBUTE_READONLY}) | FILE_ATTRIBUTE_ARCHIVE)) {
        return record(failure, plan.ready, errno_from_win32(GetLastError()));
    }
    const DWORD older_attributes =
        older_is_original ? INVALID_FILE_ATTRIBUTES : attributes_at(wide_backup);
    const bool older_read_only = older_attributes != INVALID_FILE_ATTRIBUTES &&
                                 (older_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                                 (older_attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (older_read_only &&
        !set_attributes(wide_backup, older_attributes & ~DWORD {FILE_ATTRIBUTE_READONLY})) {
        return record(failure, plan.backup, errno_from_win32(GetLastError()));
    }
    const auto restore_older = [&] {
        if (older_read_only) {
            set_attributes(wide_backup, older_attributes);
        }
    };
    if (read_only &&
        !set_attributes(wide_target, target_attributes & ~DWORD {FILE_ATTRIBUTE_READONLY})) {
        const DWORD error = GetLastError();
        restore_older();
        return record(failure, plan.target, errno_from_win32(error));
    }
    const auto restore_target = [&] {
        if (read_only) {
            set_attributes(wide_target, target_attributes);
        }
    };
    // Taken away only now, with nothing left to fail before ReplaceFileW.
    if (older_is_original && delete_file(plan.backup) < 0) {
        const int error_number = errno;
        restore_target();
        return record(failure, plan.backup, error_number);
    }
    // After a failure with the original under the target name: the name
    // taken away above is put on it again. true when the older backup is
    // as it was.
    const auto older_kept = [&] {
        return older_is_original &&
               CreateHardLinkW(wide_backup.c_str(), wide_target.c_str(), nullptr) != 0;
    };

    // A program that opens one of the files for a moment (a virus scanner
    // looking at the new file) can stop ReplaceFileW. Where it failed before
    // moving anything, the switch is tried again: while a file is held (a
    // sharing or lock violation) for about 3 seconds (BriefHold), and where
    // nothing is in the way any more a few times. A ReplaceFileW that
    // stopped halfway (ERROR_UNABLE_TO_MOVE_REPLACEMENT and _2: the
    // original may already be under the backup name) is not tried again.
    constexpr int ATTEMPTS = 3;
    BriefHold hold;
    int quick_tries = 1;     // with nothing in the way
    bool older_lost = false; // an attempt stopped between the renames
    for (;;) {
        if (ReplaceFileW(wide_target.c_str(), wide_ready.c_str(), wide_backup.c_str(),
                         REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                         nullptr)) {
            break;
        }
        const DWORD error = GetLastError();
        DWORD culprit_error = error;
        const bool in_the_way = find_culprit(plan, wide_target, wide_backup, wide_ready, error,
                                             failure.name, failure.error_number, culprit_error);
        bool halfway = error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
                       error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
        FileInfo now;
        FileInfo moved;
        const int target_there = entry_info(plan.target, now);
        const int backup_there = target_there == 0 ? entry_info(plan.backup, moved) : 0;
        const bool older_there_still = older_there > 0 && !older_is_original && !older_lost;
        if (backup_there > 0 && (!older_there_still || moved.id != older.id)) {
            // Stopped between its two renames
            // (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2): the file the target held
            // is under the backup name, the older backup gone, the target
            // name free and the ready file where it was. The file goes back.
            failure.target_changed = moved.id != plan.original;
            if (!MoveFileExW(wide_backup.c_str(), wide_target.c_str(), MOVEFILE_WRITE_THROUGH)) {
                // The original stays under the backup name, the ready file
                // beside it: the next run finishes the switch.
                failure.name = plan.backup;
                failure.error_number = errno_from_win32(GetLastError());
                failure.aftermath = Aftermath::target_missing;
                return false;
            }
            older_lost = older_there > 0;
            halfway = true;
        }
        if (!halfway && !failure.target_changed) {
            // A file held, or a hold that has just ended: the violation
            // itself says so.
            if (hold.wait_after(culprit_error)) {
                continue;
            }
            if (!in_the_way && quick_tries < ATTEMPTS) {
                Sleep(static_cast<DWORD>(20 * quick_tries));
                ++quick_tries;
                continue;
            }
        }
        restore_target();
        if (!older_lost) {
            restore_older();
        }
        if ((older_lost || older_is_original) && !older_kept()) {
            failure.aftermath = older_there > 0 ? Aftermath::backup_lost : Aftermath::unchanged;
        }
        return false;
    }

    failure = {};
    if (!entry_is(wide_backup, plan.original)) {
        // Another file took the target name after the last look, and went to
        // the backup name in its place: it gets the target name back, over
        // the new file, which would go anyway. The older backup it replaced
        // is gone.
        failure.target_changed = true;
        failure.name = plan.target;
        if (MoveFileExW(wide_backup.c_str(), wide_target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            failure.aftermath = older_there > 0 ? Aftermath::backup_lost : Aftermath::unchanged;
            return false;
        }
        // The names stay switched, around the other file: the target is
        // patched, and the backup holds what stood under the target name
        // last.
        failure.error_number = errno_from_win32(GetLastError());
        failure.aftermath = Aftermath::switched;
        return false;
    }
    if (read_only && !(set_attributes(wide_target, kept | FILE_ATTRIBUTE_ARCHIVE) &&
                       set_attributes(wide_backup, target_attributes))) {
        // Switched, but the patched target is not read-only as the original
        // was.
        return record(failure, plan.target, errno_from_win32(GetLastError()), Aftermath::switched);
    }
    return true;
}

void remove_on_interrupt(const std::string* name) {
    std::wstring wide;
    if (name != nullptr && !system_name(*name, wide)) {
        wide.clear(); // a name the run could not have created
    }
    AcquireSRWLockExclusive(&interrupt_guard);
    name_to_remove.swap(wide);
    ReleaseSRWLockExclusive(&interrupt_guard);
}

InterruptsHeld::InterruptsHeld() {
    AcquireSRWLockExclusive(&interrupt_guard);
    ++held_depth;
    ReleaseSRWLockExclusive(&interrupt_guard);
}

InterruptsHeld::~InterruptsHeld() {
    AcquireSRWLockExclusive(&interrupt_guard);
    if (--held_depth == 0) {
        // A handler that waits takes over from here.
        WakeAllConditionVariable(&holds_released);
    }
    ReleaseSRWLockExclusive(&interrupt_guard);
}

LockResult lock_for_run(const std::string& target, const std::string& backup, std::string& failed) {
    // The lock stands for the directories, not the files: the names change
    // files during a run, while the directories that hold them stay. A
    // mutex named after a directory's identity, so that every spelling of
    // it meets at one; taken in the order of the identities, so that two
    // runs never each hold one the other waits for.
    std::vector<std::pair<FileId, std::string>> directories;
    for (const std::string* file : {&target, &backup}) {
        const std::string directory = directory_of(*file);
        std::wstring wide;
        if (system_name(directory, wide) && wide.size() <= 4) {
            // "\\.\" itself, the devices' name space (\\.\NUL, \\.\COM1):
            // no directory, nothing that can be locked, and no file in it
            // that a run could change; the checks that follow refuse the
            // target.
            return LockResult::not_possible;
        }
        const Handle handle = open_to_look(directory, false);
        FileInfo info;
        if (!handle) {
            if (errno == EACCES) {
                return LockResult::not_possible;
            }
            failed = directory;
            return LockResult::failed;
        }
        if (!info_of(handle.get(), info)) {
            failed = directory;
            return LockResult::failed;
        }
        if (info.kind == FileKind::other) {
            // Not a file system's directory ("\\.\pipe\", a device's
            // name space): nothing a run could change lies there, and the
            // checks that follow refuse the target.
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
        Handle mutex = directory_mutex(id);
        if (!mutex || !wait_for(mutex)) {
            fail_with_last_error();
            failed = directory;
            return LockResult::failed;
        }
        held_locks.push_back(std::move(mutex));
    }
    return LockResult::locked;
}

} // namespace platform

// The pass's calls by offset, on the handle under the C runtime's stream.
// Windows offers no copy inside the system that this tool uses (ReFS block
// cloning would fit share_blocks: docs/windows.md), nor is a file's
// sparseness looked at: every byte is read and written, as before.
namespace platform {

namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped {};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

} // namespace

bool read_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size,
             std::size_t& got) {
    const HANDLE handle = handle_of(file);
    got = 0;
    while (got < size) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        OVERLAPPED overlapped = at_offset(offset + got);
        DWORD n = 0;
        if (!ReadFile(handle, static_cast<char*>(buffer) + got, step, &n, &overlapped)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return fail_with_last_error();
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return true;
}

bool write_at(std::FILE* file, std::uint64_t offset, const void* data, std::size_t size) {
    const HANDLE handle = handle_of(file);
    std::size_t done = 0;
    while (done < size) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        OVERLAPPED overlapped = at_offset(offset + done);
        DWORD n = 0;
        if (!WriteFile(handle, static_cast<const char*>(data) + done, step, &n, &overlapped)) {
            return fail_with_last_error();
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

Copy share_blocks(std::FILE*, std::FILE*, std::uint64_t, std::uint64_t, std::uint64_t& copied) {
    copied = 0;
    return Copy::not_offered;
}

Copy copy_in_system(std::FILE*, std::FILE*, std::uint64_t, std::uint64_t, std::uint64_t& copied) {
    copied = 0;
    return Copy::not_offered;
}

bool next_data(std::FILE*, std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
               std::uint64_t& end) {
    start = std::min(offset, length);
    end = length;
    return true;
}

bool set_length(std::FILE* file, std::uint64_t length) {
    FILE_END_OF_FILE_INFO info {};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &info, sizeof info) !=
               0 ||
           fail_with_last_error();
}

} // namespace platform

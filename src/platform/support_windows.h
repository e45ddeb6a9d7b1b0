// Helpers the Windows halves share (Win32 API, MinGW-w64 and MSVC, nothing
// newer than Windows 7 without an older call behind it).
//
// Names reach the system only through system_name(), which turns the tool's
// names (UTF-8, see names.h) into the full "\\?\" paths in UTF-16 that the
// ...W calls take, each part spelt as the file system stores it. No code page
// is involved, and the rules for names live there and nowhere else.
#ifndef SLOTPATCH_PLATFORM_SUPPORT_WINDOWS_H
#define SLOTPATCH_PLATFORM_SUPPORT_WINDOWS_H

#include "platform/entries.h"
#include "platform/file.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <windows.h>

namespace platform::windows {

// --- Errors (support_windows.cpp) ----------------------------------------

// errno for the Win32 errors the calls here meet; the C runtime has such a
// table for its own functions, but not a public one.
int errno_from_win32(DWORD error);

// Sets errno, and the last error for callers that read it. @returns false.
bool fail_with(DWORD error);
bool fail_with_last_error();

// @returns true for the errors that say nothing stands under a name.
bool missing_error(DWORD error);

// --- UTF-8 and UTF-16 (utf16_windows.cpp) --------------------------------
//
// The tool carries names in UTF-8, generalised as WTF-8 is so that a lone
// surrogate (which a Windows name may hold) comes back too. The two
// conversions undo each other exactly and consult no code page.

constexpr bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-16 to UTF-8, lone surrogates kept; with `for_reading` (text that
// leaves the process, where UTF-8 has none) they become U+FFFD.
std::string narrow_of(const wchar_t* text, std::size_t size, bool for_reading = false);

// UTF-8 to UTF-16. @returns false (EINVAL) on bytes no UTF-16 gives; with
// `lenient` (text only shown) each such byte becomes U+FFFD instead.
bool wide_of(const std::string& text, std::wstring& wide, bool lenient = false);

// --- System names (names_windows.cpp) ------------------------------------

// `name` as the system's calls take it: the full "\\?\" path, in UTF-16, of
// its stored spelling, up to the system's 32,767 characters. @returns false
// with errno when the name cannot be had.
bool system_name(const std::string& name, std::wstring& wide);

// "\\?\" or "\??\": the system takes the rest of the name as it stands.
bool is_verbatim(const std::wstring& name);

// @returns true for a part of a name that is one directory entry: not "."
// or "..", no wildcard, no stream.
bool is_entry_name(const std::wstring& part);

// --- Entries by name (support_windows.cpp) -------------------------------

// Letter case ignored, as the file systems compare names.
bool same_ignoring_case(const wchar_t* a, std::size_t a_size, const wchar_t* b, std::size_t b_size);
bool same_ignoring_case(const std::wstring& a, const wchar_t* b);

// The directory entry the system name `wide` finds, as FindFirstFileW
// gives it. @returns false when there is none, the error in GetLastError.
bool find_entry(const std::wstring& wide, WIN32_FIND_DATAW& found);

// The attributes of `name` (links not followed), or INVALID_FILE_ATTRIBUTES
// with the error in GetLastError.
DWORD attributes_at(const std::wstring& name);

// SetFileAttributesW with only the bits it sets, and 0 for none.
bool set_attributes(const std::wstring& name, DWORD attributes);

// --- Open to look (support_windows.cpp) ----------------------------------

// A File for a handle just returned: INVALID_HANDLE_VALUE (CreateFile's
// failure) and nullptr (CreateMutex's) both give a closed one.
File file_of(HANDLE handle);

// Opens the system name `wide` to look at it only: attribute access and
// every sharing mode disturb no other program, and directories open too.
// With `the_link_itself` a link is opened, not what it leads to (Wine
// opens what it leads to). The error is left in GetLastError.
File open_wide_to_look(const std::wstring& wide, bool the_link_itself);

// open_wide_to_look for `name`, the error in GetLastError and errno, with
// `wide` its system name. A name too long for its file system fails with
// ENAMETOOLONG, not as missing.
File open_to_look(const std::string& name, bool the_link_itself, std::wstring& wide);
File open_to_look(const std::string& name, bool the_link_itself);

// True for a system name among the devices themselves, as "\\.\NUL" or "NUL"
// become (\\?\NUL, \\?\CON, a volume \\?\C:). What opens there (a volume
// opens as a disk file) is no file of a file system.
bool is_device_name(const std::wstring& wide);

// True when a failed open of `wide` with `error` still found something that
// is no file: a pipe with every instance busy (an earlier look took one), a
// device that would not open for us (the console without one, a port in use).
bool device_in_the_way(const std::wstring& wide, DWORD error);

// Kind, identity, size and times of the open file `handle`. Devices (NUL,
// CON) and pipes are FileKind::other. @returns false with errno.
bool info_of(HANDLE handle, FileInfo& info);

// What stands under `name`, opened with open_to_look and left open in
// `file`, `wide` its system name. A device, or a pipe in the way, is found
// as FileKind::other with nothing else known.
Lookup look_at(const std::string& name, bool the_link_itself, FileInfo& info, File& file,
               std::wstring& wide);
Lookup look_at(const std::string& name, bool the_link_itself, FileInfo& info);

// look_at of the entry `name` itself, links not followed where the system can.
Lookup entry_info(const std::string& name, FileInfo& info);

// --- Files held for a moment (support_windows.cpp) -----------------------

// A virus scanner, an indexer or a backup agent that has a file open for a
// moment makes a rename, replace or delete fail with a sharing or lock
// violation. Such a step is tried again for about 3 seconds in all.
class BriefHold {
public:
    // Waits before the next try, 10 ms at first and twice as long each
    // time, at most 500 ms. @returns false, without waiting, for another
    // error or once the time is up.
    bool wait_after(DWORD error);

private:
    static constexpr DWORD LIMIT = 3000; // milliseconds
    DWORD waited_ = 0;
    DWORD delay_ = 10;
};

} // namespace platform::windows

#endif

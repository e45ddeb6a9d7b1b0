// Handles opened to look at a file only, and what they tell of it.
#ifndef SLOTPATCH_PLATFORM_HANDLE_WINDOWS_H
#define SLOTPATCH_PLATFORM_HANDLE_WINDOWS_H

#include "platform/entries.h"
#include "platform/file.h"

#include <string>

#include <windows.h>

namespace platform::windows {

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
Lookup describe(const std::string& name, bool the_link_itself, FileInfo& info, File& file,
                std::wstring& wide);
Lookup describe(const std::string& name, bool the_link_itself, FileInfo& info);

// describe of the entry `name` itself, links not followed where the system
// can.
Lookup entry_info(const std::string& name, FileInfo& info);

} // namespace platform::windows

#endif

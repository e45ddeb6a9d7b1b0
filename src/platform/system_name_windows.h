// The names the system's calls take. Names reach the system only through
// system_name(), which turns the tool's names (UTF-8, see platform/names.h) into the
// full "\\?\" paths in UTF-16 that the ...W calls take, each part spelt as
// the file system stores it. No code page is involved, and the rules for
// names live there (names_windows.cpp) and nowhere else.
#ifndef SLOTPATCH_PLATFORM_SYSTEM_NAME_WINDOWS_H
#define SLOTPATCH_PLATFORM_SYSTEM_NAME_WINDOWS_H

#include <string>

namespace platform::windows {

// `name` as the system's calls take it: the full "\\?\" path, in UTF-16, of
// its stored spelling, up to the system's 32,767 characters. @returns false
// with errno when the name cannot be had.
bool system_name(const std::string& name, std::wstring& wide);

// "\\?\" or "\??\": the system takes the rest of the name as it stands.
bool is_verbatim(const std::wstring& name);

// @returns true for a part of a name that is one directory entry: not "."
// or "..", no wildcard, no stream.
bool is_entry_name(const std::wstring& part);

} // namespace platform::windows

#endif

// Directory entries by their system names: found, compared, their
// attributes read and set.
#ifndef SLOTPATCH_PLATFORM_ENTRY_WINDOWS_H
#define SLOTPATCH_PLATFORM_ENTRY_WINDOWS_H

#include <cstddef>
#include <string>

#include <windows.h>

namespace platform::windows {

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

} // namespace platform::windows

#endif

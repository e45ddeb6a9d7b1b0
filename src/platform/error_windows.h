// The Win32 errors the Windows halves meet, as the errno values the tool
// reports them by.
#ifndef SLOTPATCH_PLATFORM_ERROR_WINDOWS_H
#define SLOTPATCH_PLATFORM_ERROR_WINDOWS_H

#include <windows.h>

namespace platform::windows {

// errno for the Win32 errors the calls here meet; the C runtime has such a
// table for its own functions, but not a public one.
int errno_from_win32(DWORD error);

// Sets errno, and the last error for callers that read it. @returns false.
bool fail_with(DWORD error);
bool fail_with_last_error();

// @returns true for the errors that say nothing stands under a name.
bool missing_error(DWORD error);

} // namespace platform::windows

#endif

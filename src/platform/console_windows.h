// What the Windows halves of the console and the slot text share.
#ifndef SLOTPATCH_PLATFORM_CONSOLE_WINDOWS_H
#define SLOTPATCH_PLATFORM_CONSOLE_WINDOWS_H

#include <windows.h>

namespace platform::windows {

// The code page text written to `handle` is read in: 0 for a console, which
// takes UTF-16 as it is; else the ANSI code page, or UTF-8 where the
// console's output code page is or write_text_in_utf8 asked for it.
UINT output_code_page(HANDLE handle);

} // namespace platform::windows

#endif

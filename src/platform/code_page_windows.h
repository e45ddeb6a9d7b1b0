// The code page a target reads its slots in, as the system decides it: from
// the system's own reading of the manifest of the program the process runs
// (its activation context), by the rules of the Windows the run runs on.
// The run (slot_path_bytes) and the listing (SlotText) both ask here.
#ifndef SLOTPATCH_PLATFORM_CODE_PAGE_WINDOWS_H
#define SLOTPATCH_PLATFORM_CODE_PAGE_WINDOWS_H

#include <string>

namespace platform::windows {

// The code page a process that loads `target` reads narrow strings in: that
// of the program `host`, where not empty, else of `target` itself when it is
// a program; a DLL gets the ANSI code page (GetACP), as does a target the
// run will fail on (not there, not a regular file: the run says so).
// @returns false with `culprit` (`target` or `host`) and `reason` in words
// where the answer cannot be had: a HOST that is no regular file or cannot
// be read, a program that cannot be read as one, or a manifest that the
// system refuses (the program would not start).
bool target_code_page(const std::string& target, const std::string& host, unsigned& code_page,
                      std::string& culprit, std::string& reason);

} // namespace platform::windows

#endif

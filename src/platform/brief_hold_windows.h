// The steps tried again while another program holds a file for a moment.
#ifndef SLOTPATCH_PLATFORM_BRIEF_HOLD_WINDOWS_H
#define SLOTPATCH_PLATFORM_BRIEF_HOLD_WINDOWS_H

#include <windows.h>

namespace platform::windows {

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

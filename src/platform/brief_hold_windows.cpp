#include "platform/brief_hold_windows.h"

#include <algorithm>

namespace platform::windows {

bool BriefHold::wait_after(DWORD error) {
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || waited_ >= LIMIT) {
        return false;
    }
    const DWORD delay = std::min(delay_, LIMIT - waited_);
    Sleep(delay);
    waited_ += delay;
    delay_ = std::min<DWORD>(delay_ * 2, 500);
    return true;
}

} // namespace platform::windows

// Windows: nothing to copy here. The switch gives the new file the target's
// attributes itself, and on Windows ReplaceFileW brings the security
// descriptor and the named streams along (docs/windows.md).
#include "platform/attributes.h"

namespace platform {

bool copy_attributes(const File&, const File&, AttributeStep, AttributeFailure& failure) {
    failure = {};
    return true;
}

} // namespace platform

// What the two halves of names.h share.
#include "platform/names.h"

namespace platform {

std::string directory_of(const std::string& name) {
    const std::string part = directory_part(name);
    return part.empty() || part.back() == ':' ? part + "." : part;
}

} // namespace platform

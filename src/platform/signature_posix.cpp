// POSIX: no system verdict on Authenticode signatures.
#include "platform/signature.h"

#include <cerrno>

namespace platform {

bool signature_verdict(const std::string& /*file*/, std::uint32_t& /*verdict*/) {
    errno = ENOSYS;
    return false;
}

} // namespace platform

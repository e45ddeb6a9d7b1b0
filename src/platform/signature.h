// What the system says of a file's Authenticode signature, for installers
// that check that a patch left it as it was (slotpatch --verify-signature).
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_SIGNATURE_H
#define SLOTPATCH_PLATFORM_SIGNATURE_H

#include <cstdint>
#include <string>

namespace platform {

// The verdict of Windows on the signature of `file`: WinVerifyTrust with
// WINTRUST_ACTION_GENERIC_VERIFY_V2, no user interface, no revocation check
// (an installer may run offline), in `verdict`: 0 where the signature
// verifies and its chain ends in a trusted root; an HRESULT otherwise
// (TRUST_E_NOSIGNATURE 0x800B0100 for none, TRUST_E_BAD_DIGEST 0x80096010
// for a file changed since it was signed). Fails where the question could
// not be asked: the file cannot be opened for reading, or the system is not
// Windows (ENOSYS; osslsigncode verify answers there).
[[nodiscard]] bool signature_verdict(const std::string& file, std::uint32_t& verdict);

} // namespace platform

#endif

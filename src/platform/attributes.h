// What a file carries beyond its bytes, owner and mode: its extended
// attributes, the POSIX ACL (system.posix_acl_access) and the file
// capability (security.capability) among them. The new file takes them
// over from the file read in three steps, because the kernel undoes some
// of them: the owner and mode come between the first and the second, and
// the capability, which every write and every change of owner clears, comes
// last.
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_ATTRIBUTES_H
#define SLOTPATCH_PLATFORM_ATTRIBUTES_H

#include "platform/file.h"

#include <string>

namespace platform {

// The attributes one step of copy_attributes gives.
enum class AttributeStep {
    // user.*, trusted.* and security.* but the capability: before the owner
    // and mode, while the new file is still its creator's to write (a user
    // may not give a read-only file a user.* attribute).
    plain,
    // The ACL and any other system.* attribute: after the mode, which would
    // otherwise replace the ACL's mask. An ACL the new file inherited from
    // its directory's default ACL, where the file read has none, is removed.
    permissions,
    // security.capability: last, after the final write, owner and mode.
    capability,
};

// Why copy_attributes failed, beside errno: `attribute` names the
// attribute the new file could not be given, or is empty where the file
// read could not be looked at; `inherited` is set where the attribute is
// the ACL the new file inherited from its directory, which it could not be
// rid of.
struct AttributeFailure {
    std::string attribute;
    bool inherited = false;
};

// Gives `to` the attributes of `step` that `from` has and the process may
// read, as they are. Never copied: security.ima and security.evm, which
// hold a digest of the old bytes. The SELinux label (security.selinux) is
// kept where the system lets it be given; where it refuses (EPERM, EACCES,
// EINVAL, ENOTSUP), the new file keeps the label its directory gave it, as
// cp --preserve=all does. An attribute the process may not read (trusted.*
// without CAP_SYS_ADMIN) is not there for it. Windows: nothing to do (the
// switch keeps the attributes). On failure `failure` says which attribute.
[[nodiscard]] bool copy_attributes(const File& from, const File& to, AttributeStep step,
                                   AttributeFailure& failure);

} // namespace platform

#endif

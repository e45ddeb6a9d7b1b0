// Linux: the extended attributes through the raw calls on the two open
// descriptors; the ACL is one of them (system.posix_acl_access), copied as
// its bytes. Other POSIX systems: nothing is copied.
#include "platform/attributes.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace platform {

#ifdef __linux__

namespace {

constexpr const char* ACL = "system.posix_acl_access";
constexpr std::string_view CAPABILITY = "security.capability";
constexpr std::string_view LABEL = "security.selinux";

// They hold a digest of the old bytes: on the patched file the integrity
// check would refuse it.
bool never_copied(std::string_view name) {
    return name == "security.ima" || name == "security.evm";
}

AttributeStep step_of(std::string_view name) {
    if (name == CAPABILITY) {
        return AttributeStep::capability;
    }
    return name.starts_with("system.") ? AttributeStep::permissions : AttributeStep::plain;
}

// What `call(buffer, size)` gives (a list of names, a value), which tells
// its size when given no buffer. It may grow between the two calls
// (ERANGE): then again.
template <class Call> bool read_whole(std::string& out, Call call) {
    for (;;) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0) {
            return false;
        }
        out.resize(static_cast<std::size_t>(size));
        const ssize_t got = call(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// The names of the attributes on `fd`, each ending in a NUL; none where the
// file system has none.
bool list_names(int fd, std::string& names) {
    if (read_whole(names, [fd](char* buffer, std::size_t size) {
            return ::flistxattr(fd, buffer, size);
        })) {
        return true;
    }
    names.clear();
    return errno == ENOTSUP;
}

bool read_value(int fd, const char* name, std::string& value) {
    return read_whole(value, [fd, name](char* buffer, std::size_t size) {
        return ::fgetxattr(fd, name, buffer, size);
    });
}

// An attribute that vanished since it was listed (the last look then sees
// the target changed), or one this process may list but not read.
bool not_for_us_to_read(int error) {
    return error == ENODATA || error == EACCES || error == EPERM || error == ENOTSUP;
}

// The system refuses the label (no privilege, a policy that forbids it, a
// label it does not know): the new file keeps the one its directory gave.
bool label_refused(int error) {
    return error == EPERM || error == EACCES || error == EINVAL || error == ENOTSUP;
}

// Gives `to` the ACL's absence: where its directory has a default ACL, the
// new file was born with one the file read did not have.
bool drop_inherited_acl(int to, AttributeFailure& failure) {
    if (::fremovexattr(to, ACL) == 0 || errno == ENODATA || errno == ENOTSUP) {
        return true;
    }
    failure.attribute = ACL;
    failure.inherited = true;
    return false;
}

} // namespace

bool copy_attributes(const File& from, const File& to, AttributeStep step,
                     AttributeFailure& failure) {
    failure = {};
    std::string names;
    if (!list_names(from.native(), names)) {
        return false;
    }
    bool acl_seen = false;
    std::string value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* const name = names.c_str() + at;
        if (never_copied(name) || step_of(name) != step) {
            continue;
        }
        acl_seen = acl_seen || std::strcmp(name, ACL) == 0;
        if (!read_value(from.native(), name, value)) {
            if (not_for_us_to_read(errno)) {
                continue;
            }
            return false;
        }
        if (::fsetxattr(to.native(), name, value.data(), value.size(), 0) == 0 ||
            (name == LABEL && label_refused(errno))) {
            continue;
        }
        failure.attribute = name;
        return false;
    }
    return step != AttributeStep::permissions || acl_seen ||
           drop_inherited_acl(to.native(), failure);
}

#else

bool copy_attributes(const File&, const File&, AttributeStep, AttributeFailure& failure) {
    failure = {};
    return true;
}

#endif

} // namespace platform

// What the new file takes over from the file read, from
// src/platform/attributes.h: the extended attributes of Linux (built there
// only; the Windows attributes go with the switch).
#include "platform/attributes.h"
#include "platform/file.h"
#include "platform_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Each step gives the attributes of its kind, and only those; one the new
// file may not be given fails the call, naming it; a file that cannot be
// looked at fails it naming none.
TEST_F(Platform, CopyAttributesGivesEachStepItsOwn) {
    write("from", "old");
    if (::setxattr(name("from").c_str(), "user.note", "hello", 5, 0) != 0) {
        GTEST_SKIP() << "the temporary directory's file system takes no user.* attribute: "
                     << std::strerror(errno);
    }
    struct Case {
        const char* what;
        platform::AttributeStep step;
        bool immutable; // the new file: chattr +i
        bool closed;    // the file read: not open
        bool copied;
        std::string failed; // the attribute named; "-" for a failure naming none
    };
    const Case cases[] = {
        {"plain step", platform::AttributeStep::plain, false, false, true, ""},
        {"permissions step", platform::AttributeStep::permissions, false, false, false, ""},
        {"capability step", platform::AttributeStep::capability, false, false, false, ""},
        {"new file immutable", platform::AttributeStep::plain, true, false, false, "user.note"},
        {"file read not open", platform::AttributeStep::plain, false, true, false, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("to", "new");
        const platform::File from =
            c.closed ? platform::File() : platform::open_for_reading(name("from"));
        const platform::File to = platform::open_for_reading(name("to"));
        ASSERT_TRUE(to.is_open());
        int flags = FS_IMMUTABLE_FL;
        if (c.immutable &&
            (::geteuid() != 0 || ::ioctl(to.native(), FS_IOC_SETFLAGS, &flags) != 0)) {
            continue; // needs root and a file system with the flag
        }
        platform::AttributeFailure failure;
        const bool done = platform::copy_attributes(from, to, c.step, failure);
        const int error = errno;
        EXPECT_EQ(done, c.failed.empty());
        EXPECT_EQ(failure.attribute, c.failed == "-" ? "" : c.failed);
        if (!done) {
            EXPECT_EQ(error, c.closed ? EBADF : EPERM);
        }
        char value[8] = {};
        EXPECT_EQ(::getxattr(name("to").c_str(), "user.note", value, sizeof value),
                  c.copied ? 5 : -1);
        flags = 0;
        if (c.immutable) {
            ASSERT_EQ(::ioctl(to.native(), FS_IOC_SETFLAGS, &flags), 0);
        }
        fs::remove(dir / "to");
    }
}

} // namespace

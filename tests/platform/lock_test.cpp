// The lock that keeps runs on one directory apart, from
// src/platform/lock.h.
#include "platform/lock.h"
#include "platform_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST_F(Platform, LockForRun) {
    fs::create_directory(dir / "a");
    struct Case {
        const char* what;
        std::string target;
        std::string backup;
        platform::LockResult result;
        std::string failed;
    };
    const std::string base = dir.path().string();
    const std::vector<Case> cases = {
        {"one directory and its parent", base + "/a/t", base + "/t.bak",
         platform::LockResult::locked, ""},
        {"directory missing", base + "/missing/t", base + "/missing/t.bak",
         platform::LockResult::failed, base + "/missing/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string failed;
        errno = 0;
        EXPECT_EQ(platform::lock_for_run(c.target, c.backup, failed), c.result)
            << std::strerror(errno);
        EXPECT_EQ(failed, c.failed);
        if (c.result == platform::LockResult::failed) {
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

} // namespace

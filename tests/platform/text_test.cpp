// Text in and out, from src/platform/slot_text.h and console.h: the bytes
// a path takes in a slot, and text written to a file.
#include "platform/console.h"
#include "platform/slot_text.h"
#include "platform_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(PlatformText, SlotPathBytes) {
    struct Case {
        std::string argument;
        bool written;      // on Windows in code page 1252; always on POSIX
        std::string bytes; // on Windows; POSIX: the argument
    };
    const Case cases[] = {
        {"/opt/defs", true, "/opt/defs"},
        {"", true, ""},
        {"C:\\caf\xC3\xA9\\\xE2\x82\xAC", true, "C:\\caf\xE9\\\x80"}, // é, €
        {"C:\\\xC4\x80", false, ""},                                  // Ā
        {"C:\\\xEF\xBC\xBC", false, ""},                              // ＼
        {"C:\\\xF0\x9F\x98\x80", false, ""},                          // an emoji
    };
#ifdef _WIN32
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        std::string bytes = "left over";
        std::string reason;
        std::string culprit;
        // A target that is no program reads in the ANSI code page.
        const bool written =
            platform::slot_path_bytes("missing.exe", "", c.argument, bytes, culprit, reason);
        EXPECT_EQ(written, by_system(true, c.written));
        if (written) {
            EXPECT_EQ(bytes, by_system(c.argument, c.bytes));
        } else {
            EXPECT_EQ(reason, "character outside the ANSI code page (1252), in which the target "
                              "reads its path");
        }
    }
}

// Text written to a file: the bytes as they are on POSIX systems; on
// Windows in the ANSI code page (1252 in the tests), in text mode, with '?'
// for what it cannot hold ("т", a lone surrogate) and no look-alike for
// "Ā" ("A").
TEST_F(Platform, PutTextToAFile) {
    std::FILE* file = std::fopen(name("out").c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::put_text(file, "\xD1\x82 \xED\xA0\x80 caf\xC3\xA9 \xC4\x80\n"));
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(bytes("out"), by_system<std::string>("\xD1\x82 \xED\xA0\x80 caf\xC3\xA9 \xC4\x80\n",
                                                   "? ? caf\xE9 ?\r\n"));
}

} // namespace

// Names as text, from src/platform/names.h: their directory part, their
// prefix, and the spelling the file system holds.
#include "platform/names.h"
#include "platform_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(PlatformNames, DirectoryPart) {
    struct Case {
        const char* name;
        const char* posix;
        const char* windows;
    };
    const Case cases[] = {
        {"tool", "", ""},
        {"a/b", "a/", "a/"},
        {"/x", "/", "/"},
        {"dir/", "dir/", "dir/"},
        {"a/b/c.exe", "a/b/", "a/b/"},
        {"./cmd", "./", "./"},
        {"a\\b", "", "a\\"},
        {"a/b\\c", "a/", "a/b\\"},
        {"C:tool", "", "C:"},
        {"C:\\dir\\tool", "", "C:\\dir\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part = platform::directory_part(c.name);
        EXPECT_EQ(part, by_system(c.posix, c.windows));
        // The directory part, then the rest, is the name again; the rest
        // holds no separator.
        const std::string rest = std::string(c.name).substr(part.size());
        EXPECT_EQ(part + rest, c.name);
        for (const char ch : rest) {
            EXPECT_FALSE(platform::is_dir_separator(ch)) << ch;
        }
    }
}

TEST(PlatformNames, NamePrefixSize) {
    struct Case {
        const char* name;
        std::size_t windows; // 0 on POSIX systems
    };
    const Case cases[] = {
        {"tool.exe", 0},        {"C:\\x\\tool.exe", 0}, {"\\\\server\\share\\t", 0},
        {"\\\\?\\C:\\x\\t", 4}, {"\\\\.\\C:\\x\\t", 4}, {"//./C:/x/t", 4},
        {"\\??\\C:\\x\\t", 4},  {"\\\\.\\pipe\\p", 4},  {"./t", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::name_prefix_size(c.name), by_system<std::size_t>(0, c.windows));
    }
}

// The name's parts as the file system spells them, the rest as typed.
TEST_F(Platform, NameAsStored) {
    write("sub/Tool.Exe", "x");
    write("Long Directory Name/verylongtoolname.exe", "x");
    struct Case {
        std::string typed; // under the test's directory
        std::string held;  // on Windows; POSIX: typed
    };
    std::vector<Case> cases = {
        {"sub/Tool.Exe", "sub/Tool.Exe"},
        {"SUB/TOOL.EXE", "sub/Tool.Exe"},
        {"sub\\tool.exe", "sub\\Tool.Exe"},
        {"sub/tool.exe. .", "sub/Tool.Exe"},
        {"SUB/missing/TOOL.EXE", "sub/missing/TOOL.EXE"},
        {"SUB/", "sub/"},
        {"sub/./TOOL.EXE", "sub/./Tool.Exe"},
        {"missing.", "missing"},
    };
#ifdef _WIN32
    std::wstring short_name(1024, L'\0');
    const DWORD size = GetShortPathNameW((dir / "Long Directory Name/verylongtoolname.exe").c_str(),
                                         short_name.data(), static_cast<DWORD>(short_name.size()));
    short_name.resize(size < short_name.size() ? size : 0);
    const fs::path short_path(short_name);
    const std::string short_relative =
        (short_path.parent_path().filename() / short_path.filename()).generic_string();
    if (short_relative.find('~') != std::string::npos) {
        cases.push_back({short_relative, "Long Directory Name/verylongtoolname.exe"});
    }
#endif
    const std::string base = name("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string held = platform::name_as_stored(base + c.typed);
        ASSERT_GE(held.size(), base.size());
        EXPECT_EQ(held.substr(base.size()), by_system(c.typed, c.held));
    }
#ifdef _WIN32
    // After "\\?\" the system drops no dots.
    const std::string verbatim = "\\\\?\\" + (dir / "sub").string() + "\\TOOL.EXE.";
    const std::string held = platform::name_as_stored(verbatim);
    EXPECT_EQ(held.substr(held.size() - 10), "\\TOOL.EXE.");
#endif
}

} // namespace

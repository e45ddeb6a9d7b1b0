// What the tests of the calls of src/platform.h share, one program per
// concern of src/platform/: files in a temporary directory, natively on
// POSIX systems and, built for Windows, under Wine. One table per call;
// rows that only one system family can have sit in #ifdef blocks of the
// table. Needs no privilege.
//
// Under Wine no symbolic link can be made from the Windows side
// (CreateSymbolicLinkW answers success and makes nothing) and the links Wine
// finds on the Unix side look like the files they lead to, so most link rows
// are POSIX-only; the tests of what Windows refuses make Unix links through
// ln (support/windows_links.h).
#ifndef SLOTPATCH_TESTS_PLATFORM_PLATFORM_TEST_H
#define SLOTPATCH_TESTS_PLATFORM_PLATFORM_TEST_H

#include "platform/entries.h"
#include "platform/file.h"
#include "platform/switch.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

// The expectation for each system family, in one row.
template <class T> constexpr T by_system(T posix, T windows) {
    return ON_WINDOWS ? windows : posix;
}

// The helpers are public: the tables' set-up functions use them.
class Platform : public ::testing::Test {
public:
    TempDir dir;

    // `relative` under the test's directory, as a name the calls take.
    std::string name(const std::string& relative) const {
        return (dir / relative).string();
    }
    void write(const std::string& relative, const std::string& bytes) const {
        fs::create_directories((dir / relative).parent_path());
        write_bytes(dir / relative, bytes);
    }
    bool exists(const std::string& relative) const {
        std::error_code error;
        return fs::symlink_status(dir / relative, error).type() != fs::file_type::not_found;
    }
    std::string bytes(const std::string& relative) const {
        return read_bytes(dir / relative);
    }
    void make_read_only(const std::string& relative) const {
        fs::permissions(dir / relative,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    bool read_only(const std::string& relative) const {
        return (fs::status(dir / relative).permissions() & fs::perms::owner_write) ==
               fs::perms::none;
    }
    // Removes what a row left under these names, a directory with what it
    // holds.
    void remove_left(std::initializer_list<const char*> relatives) const {
        for (const char* relative : relatives) {
            fs::remove_all(dir / relative);
        }
    }
    // The switch of t.bak, t and the ready file n, as a run plans it.
    platform::SwitchPlan plan(bool may_exchange = true) const {
        platform::SwitchPlan plan {name("t"), name("t.bak"), name("n"), name("s"), "",
                                   {},        may_exchange};
        EXPECT_EQ(platform::entry_id(plan.target, plan.original), platform::Lookup::found);
        return plan;
    }
    platform::FileId id_of(const std::string& relative) const {
        platform::FileInfo info;
        EXPECT_TRUE(platform::file_info(name(relative), info)) << relative << ": " << errno;
        return info.id;
    }
};

// What a row does to the directory before the call.
using Prepare = std::function<void(const Platform&)>;

#endif

// The switch of names at the end of a run, from src/platform/switch.h:
// its outcomes, its failures and what each leaves under which name.
#include "platform/entries.h"
#include "platform/switch.h"
#include "platform_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#ifdef _WIN32
#include "support/held_open.h"

#include <windows.h>
#endif

namespace {

using platform::Lookup;

TEST_F(Platform, SwitchNames) {
    struct Case {
        const char* what;
        Prepare setup; // after t ("original") and n ("new") are written
        bool older_backup;
    };
    const Case cases[] = {
        {"no older backup", nullptr, false},
        {"older backup replaced", [](const Platform& p) { p.write("t.bak", "older"); }, true},
        {"read-only older backup replaced",
         [](const Platform& p) {
             p.write("t.bak", "older");
             p.make_read_only("t.bak");
         },
         true},
    };
    for (const Case& c : cases) {
        for (const bool may_exchange : {true, false}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(may_exchange ? "exchange offered" : "no exchange");
            write("t", "original");
            write("n", "new");
            if (c.setup) {
                c.setup(*this);
            }
            platform::SwitchFailure failure;
            EXPECT_TRUE(platform::switch_names(plan(may_exchange), failure))
                << failure.name << ": " << std::strerror(failure.error_number);
            EXPECT_EQ(bytes("t"), "new");
            EXPECT_EQ(bytes("t.bak"), "original");
            EXPECT_FALSE(exists("n"));
            EXPECT_FALSE(exists("s"));
            for (const char* left : {"t", "t.bak"}) {
                fs::permissions(dir / left, fs::perms::owner_write, fs::perm_options::add);
                fs::remove(dir / left);
            }
        }
    }
}

TEST_F(Platform, SwitchNamesKeepsTheOriginalUnderTheTargetWhenItFails) {
    struct Case {
        const char* what;
        Prepare setup;
        const char* held; // a file another program holds open, or nullptr
        const char* failed_name;
        int error_number;
    };
    const Case cases[] = {
        {"backup name is a directory",
         [](const Platform& p) {
             fs::create_directory(p.dir / "t.bak");
             p.write("t.bak/inside", "x");
         },
         nullptr, "t.bak", EISDIR},
#ifdef _WIN32
        {"older backup open in another program", [](const Platform& p) { p.write("t.bak", "x"); },
         "t.bak", "t.bak", EACCES},
        {"target open in another program", nullptr, "t", "t", EACCES},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("t", "original");
        write("n", "new");
        if (c.setup) {
            c.setup(*this);
        }
        platform::SwitchFailure failure;
        {
#ifdef _WIN32
            std::unique_ptr<HeldOpen> hold;
            if (c.held != nullptr) {
                hold = std::make_unique<HeldOpen>(dir / c.held);
                ASSERT_TRUE(hold->ok());
            }
#endif
            EXPECT_FALSE(platform::switch_names(plan(), failure));
        }
        EXPECT_EQ(failure.name, name(c.failed_name));
        EXPECT_EQ(failure.error_number, c.error_number) << std::strerror(failure.error_number);
        EXPECT_EQ(failure.aftermath, platform::Aftermath::unchanged);
        EXPECT_FALSE(failure.target_changed);
        EXPECT_EQ(bytes("t"), "original");
        EXPECT_FALSE(exists("s"));
        remove_left({"t.bak", "t", "n"});
    }
}

#ifndef _WIN32
TEST_F(Platform, SwitchNamesMovesALinkAsALink) {
    write("real", "original");
    fs::create_symlink("real", dir / "t");
    write("n", "new");
    platform::SwitchFailure failure;
    EXPECT_TRUE(platform::switch_names(plan(), failure))
        << failure.name << ": " << std::strerror(failure.error_number);
    EXPECT_FALSE(fs::is_symlink(dir / "t"));
    EXPECT_EQ(bytes("t"), "new");
    ASSERT_TRUE(fs::is_symlink(dir / "t.bak"));
    EXPECT_EQ(fs::read_symlink(dir / "t.bak"), "real");
    EXPECT_EQ(bytes("real"), "original");
}
#endif

#ifdef _WIN32
TEST_F(Platform, SwitchNamesGivesTheNewFileTheTargetsAttributes) {
    struct Case {
        const char* what;
        DWORD attributes;
    };
    const Case cases[] = {
        {"read-only", FILE_ATTRIBUTE_READONLY},
        {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"all three", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
    };
    constexpr DWORD KEPT = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("t", "original");
        write("n", "new");
        ASSERT_TRUE(SetFileAttributesW((dir / "t").c_str(), c.attributes));
        platform::SwitchFailure failure;
        EXPECT_TRUE(platform::switch_names(plan(), failure))
            << failure.name << ": " << std::strerror(failure.error_number);
        EXPECT_EQ(bytes("t"), "new");
        EXPECT_EQ(bytes("t.bak"), "original");
        EXPECT_EQ(GetFileAttributesW((dir / "t").c_str()) & KEPT, c.attributes);
        EXPECT_EQ(GetFileAttributesW((dir / "t.bak").c_str()) & KEPT, c.attributes);
        for (const char* left : {"t", "t.bak"}) {
            SetFileAttributesW((dir / left).c_str(), FILE_ATTRIBUTE_NORMAL);
            fs::remove(dir / left);
        }
    }
}

// ReplaceFileW renames twice; between the two the target name names
// nothing, while the original is already under the backup name. Measured
// here, as a thread looking at the names during switches in a row sees it
// (under Wine, about one look in ten finds no target).
TEST_F(Platform, SwitchLeavesTheOriginalUnderOneOfTheNames) {
    constexpr int SWITCHES = 500;
    std::atomic<bool> done {false};
    std::atomic<long long> looks {0}, target_missing {0}, both_missing {0};
    const std::wstring target = (dir / "t").wstring();
    const std::wstring backup = (dir / "t.bak").wstring();
    write("t", "original");
    std::thread watcher([&] {
        while (!done) {
            ++looks;
            if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
                ++target_missing;
                if (GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES) {
                    ++both_missing;
                }
            }
        }
    });
    int failed = 0;
    for (int i = 0; i < SWITCHES; ++i) {
        write("n", "new");
        platform::SwitchFailure failure;
        failed += platform::switch_names(plan(), failure) ? 0 : 1;
    }
    done = true;
    watcher.join();
    std::cout << "switches " << SWITCHES << ": looks " << looks << ", target missing "
              << target_missing << ", both missing " << both_missing << std::endl;
    RecordProperty("looks", std::to_string(looks));
    RecordProperty("target_missing", std::to_string(target_missing));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(both_missing, 0);
}

// ReplaceFileW stopped between its two renames: another program (a virus
// scanner, say) opened the ready file without delete sharing just then,
// after the target had gone to the backup name. The switch puts the
// original back under the target name and says the older backup is gone;
// where even that fails, it says the original is under the backup name.
// Every outcome is checked against the names; the figures say how often
// each came.
TEST_F(Platform, SwitchStoppedBetweenItsMovesSaysWhatItLeft) {
    constexpr int SWITCHES = 300;
    auto scanner = std::make_unique<KeepsOpening>(dir / "n");
    int switched = 0, unchanged = 0, backup_lost = 0, target_missing = 0;
    for (int i = 0; i < SWITCHES; ++i) {
        SCOPED_TRACE("switch " + std::to_string(i));
        fs::remove(dir / "t");
        write("t", "original");
        write("t.bak", "older");
        write("n", "new");
        platform::SwitchFailure failure;
        if (platform::switch_names(plan(), failure)) {
            ++switched;
            EXPECT_EQ(bytes("t"), "new");
            EXPECT_EQ(bytes("t.bak"), "original");
            continue;
        }
        EXPECT_FALSE(failure.target_changed);
        EXPECT_EQ(bytes("n"), "new");
        switch (failure.aftermath) {
        case platform::Aftermath::unchanged:
            ++unchanged;
            EXPECT_EQ(bytes("t"), "original");
            EXPECT_EQ(bytes("t.bak"), "older");
            break;
        case platform::Aftermath::backup_lost:
            ++backup_lost;
            EXPECT_EQ(bytes("t"), "original");
            EXPECT_FALSE(exists("t.bak"));
            break;
        case platform::Aftermath::target_missing:
            ++target_missing;
            EXPECT_FALSE(exists("t"));
            EXPECT_EQ(bytes("t.bak"), "original");
            break;
        default:
            ADD_FAILURE() << "aftermath " << static_cast<int>(failure.aftermath);
        }
    }
    scanner.reset();
    std::cout << "switches " << SWITCHES << ": switched " << switched << ", unchanged " << unchanged
              << ", stopped between the moves and put back " << backup_lost
              << ", original left under the backup name " << target_missing << std::endl;
    RecordProperty("switched", std::to_string(switched));
    RecordProperty("stopped_between_the_moves", std::to_string(backup_lost + target_missing));
}

TEST_F(Platform, FailedSwitchPutsTheReadOnlyAttributesBack) {
    write("t", "original");
    write("t.bak", "older");
    write("n", "new");
    make_read_only("t");
    make_read_only("t.bak");
    platform::SwitchFailure failure;
    {
        const HeldOpen hold(dir / "t.bak");
        ASSERT_TRUE(hold.ok());
        EXPECT_FALSE(platform::switch_names(plan(), failure));
    }
    EXPECT_EQ(failure.name, name("t.bak"));
    EXPECT_EQ(bytes("t"), "original");
    EXPECT_EQ(bytes("t.bak"), "older");
    EXPECT_TRUE(read_only("t"));
    EXPECT_TRUE(read_only("t.bak"));
}
#endif

// Another file put under the target name after the last look: the switch
// finds it under the backup name (or the ready name) and puts it back under
// the target name. Windows' ReplaceFileW has replaced the older backup by
// then; the exchange and the link of POSIX systems have not.
TEST_F(Platform, SwitchNamesFindsATargetReplacedAfterTheLastLook) {
    for (const bool older_backup : {false, true}) {
        for (const bool may_exchange : {true, false}) {
            SCOPED_TRACE(older_backup ? "older backup" : "no older backup");
            SCOPED_TRACE(may_exchange ? "exchange offered" : "no exchange");
            write("read", "the file read");
            write("t", "another program's file");
            write("n", "new");
            if (older_backup) {
                write("t.bak", "older");
            }
            platform::SwitchPlan replaced = plan(may_exchange);
            ASSERT_EQ(platform::entry_id(name("read"), replaced.original), Lookup::found);

            platform::SwitchFailure failure;
            EXPECT_FALSE(platform::switch_names(replaced, failure));

            EXPECT_TRUE(failure.target_changed);
            EXPECT_EQ(failure.name, name("t"));
            EXPECT_EQ(bytes("t"), "another program's file");
            const bool older_lost = ON_WINDOWS && older_backup;
            EXPECT_EQ(failure.aftermath, older_lost ? platform::Aftermath::backup_lost
                                                    : platform::Aftermath::unchanged);
            EXPECT_EQ(exists("t.bak"), older_backup && !older_lost);
            if (exists("t.bak")) {
                EXPECT_EQ(bytes("t.bak"), "older");
            }
            EXPECT_FALSE(exists("s"));
            remove_left({"read", "t", "t.bak", "n"});
        }
    }
}

} // namespace

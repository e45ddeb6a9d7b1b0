// The names in a directory, from src/platform/entries.h: what stands under
// a name, links, deletes and moves, where two names lie, the names a
// killed run left.
#include "platform/entries.h"
#include "platform_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "support/held_open.h"
#include "support/windows_links.h"
#endif

namespace {

using platform::Answer;
using platform::Deletion;
using platform::FileKind;
using platform::Lookup;

TEST_F(Platform, DeleteFileRemovesFilesAndLinksNeverDirectories) {
    struct Case {
        const char* what;
        Prepare setup;
        const char* file;
        Deletion result;
        int error_number; // when failed
        bool stays;
    };
    const Case cases[] = {
        {"regular file", [](const Platform& p) { p.write("f", "x"); }, "f", Deletion::deleted, 0,
         false},
        {"read-only file",
         [](const Platform& p) {
             p.write("f", "x");
             p.make_read_only("f");
         },
         "f", Deletion::deleted, 0, false},
        {"nothing there", nullptr, "f", Deletion::missing, 0, false},
        {"directory missing on the way", nullptr, "d/f", Deletion::missing, 0, false},
        {"directory", [](const Platform& p) { fs::create_directory(p.dir / "d"); }, "d",
         Deletion::failed, EISDIR, true},
#ifndef _WIN32
        {"link, not what it leads to",
         [](const Platform& p) {
             p.write("f", "x");
             fs::create_symlink("f", p.dir / "l");
         },
         "l", Deletion::deleted, 0, false},
        {"dangling link", [](const Platform& p) { fs::create_symlink("missing", p.dir / "l"); },
         "l", Deletion::deleted, 0, false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup) {
            c.setup(*this);
        }
        errno = 0;
        EXPECT_EQ(platform::delete_file(name(c.file)), c.result);
        if (c.result == Deletion::failed) {
            EXPECT_EQ(errno, c.error_number) << std::strerror(errno);
        }
        EXPECT_EQ(exists(c.file), c.stays);
        if (std::string(c.what).find("link") != std::string::npos) {
            EXPECT_TRUE(!exists("f") || bytes("f") == "x");
        }
        remove_left({"d", "f", "l"});
    }
}

#ifdef _WIN32
TEST_F(Platform, FileThatCannotBeDeletedKeepsItsReadOnlyAttribute) {
    write("f", "x");
    make_read_only("f");
    {
        const HeldOpen hold(dir / "f");
        ASSERT_TRUE(hold.ok());
        errno = 0;
        EXPECT_EQ(platform::delete_file(name("f")), Deletion::failed);
        EXPECT_EQ(errno, EACCES) << std::strerror(errno);
    }
    EXPECT_TRUE(exists("f"));
    EXPECT_TRUE(read_only("f"));
}

// A file held for a moment (a scanner looking at the new file) is deleted
// once the hold ends, within the 3 seconds of tries; one held longer is
// not, and the call gives up after those 3 seconds (a lower bound, which
// no load can make shorter). Held from before the call for 0.5 seconds:
// on a machine too loaded to call it by then, the call finds nothing held.
TEST_F(Platform, DeleteFileWaitsForABriefHold) {
    for (const bool brief : {true, false}) {
        SCOPED_TRACE(brief ? "held for 0.5 seconds" : "held throughout");
        write("f", "x");
        auto hold = std::make_unique<HeldOpen>(dir / "f");
        ASSERT_TRUE(hold->ok());
        std::thread release([&hold, brief] {
            if (brief) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                hold.reset();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        const Deletion result = platform::delete_file(name("f"));
        const auto took = std::chrono::steady_clock::now() - start;
        release.join();
        hold.reset();
        if (brief) {
            EXPECT_EQ(result, Deletion::deleted) << std::strerror(errno);
            EXPECT_FALSE(exists("f"));
        } else {
            EXPECT_EQ(result, Deletion::failed);
            EXPECT_EQ(errno, EACCES) << std::strerror(errno);
            EXPECT_TRUE(exists("f"));
            EXPECT_GE(took, std::chrono::milliseconds(2900));
            fs::remove(dir / "f");
        }
    }
}
#endif

TEST_F(Platform, EntryAt) {
    struct Case {
        const char* what;
        Prepare setup;
        std::string file; // relative to the directory unless absolute
        Lookup result;
        FileKind kind;
    };
    const std::vector<Case> cases = {
        {"regular file", [](const Platform& p) { p.write("f", "x"); }, "f", Lookup::found,
         FileKind::regular},
        {"directory", [](const Platform& p) { fs::create_directory(p.dir / "d"); }, "d",
         Lookup::found, FileKind::directory},
        {"nothing there", nullptr, "f", Lookup::missing, FileKind::other},
        {"directory missing on the way", nullptr, "d/f", Lookup::missing, FileKind::other},
        {"a file on the way", [](const Platform& p) { p.write("f", "x"); }, "f/g", Lookup::missing,
         FileKind::other},
#ifdef _WIN32
        {"null device", nullptr, "NUL", Lookup::found, FileKind::other},
#else
        {"null device", nullptr, "/dev/null", Lookup::found, FileKind::other},
        {"link",
         [](const Platform& p) {
             p.write("f", "x");
             fs::create_symlink("f", p.dir / "l");
         },
         "l", Lookup::found, FileKind::link},
        {"dangling link", [](const Platform& p) { fs::create_symlink("f", p.dir / "l"); }, "l",
         Lookup::found, FileKind::link},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup) {
            c.setup(*this);
        }
        const std::string file =
            fs::path(c.file).is_absolute() || c.file == "NUL" ? c.file : name(c.file);
        FileKind kind = FileKind::other;
        platform::FileId id;
        EXPECT_EQ(platform::entry_at(file, kind, id), c.result) << std::strerror(errno);
        if (c.result == Lookup::found) {
            EXPECT_EQ(kind, c.kind);
        }
        remove_left({"d", "f", "l"});
    }
}

TEST_F(Platform, IsRelativeLink) {
    struct Case {
        const char* what;
        Prepare setup;
        const char* file;
        Answer result;
    };
    const Case cases[] = {
        {"regular file", [](const Platform& p) { p.write("f", "x"); }, "f", Answer::no},
        {"directory", [](const Platform& p) { fs::create_directory(p.dir / "d"); }, "d",
         Answer::no},
        {"nothing there", nullptr, "f", Answer::failed},
#ifndef _WIN32
        {"relative link", [](const Platform& p) { fs::create_symlink("x/y", p.dir / "l"); }, "l",
         Answer::yes},
        {"absolute link", [](const Platform& p) { fs::create_symlink("/x/y", p.dir / "l"); }, "l",
         Answer::no},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup) {
            c.setup(*this);
        }
        errno = 0;
        EXPECT_EQ(platform::is_relative_link(name(c.file)), c.result);
        if (c.result == Answer::failed) {
            EXPECT_EQ(errno, ENOENT);
        }
        remove_left({"d", "f", "l"});
    }
}

// A link as the target or the older backup is refused on Windows, where
// links are not moved as links; POSIX systems refuse none.
TEST_F(Platform, IsRefusedLink) {
    const auto link = [this](const std::string& relative, const std::string& text,
                             bool to_directory) -> std::string {
#ifdef _WIN32
        return make_symbolic_link(dir / relative, fs::path(text).wstring(), to_directory);
#else
        (void)to_directory;
        fs::create_symlink(text, dir / relative);
        return {};
#endif
    };
    struct Case {
        const char* what;
        std::function<std::string()> setup; // why it cannot be, or ""
        const char* file;
        int windows; // 0 on POSIX systems
    };
    const Case cases[] = {
        {"regular file", [&] { return write("f", "x"), std::string(); }, "f", 0},
        {"directory", [&] { return fs::create_directory(dir / "d"), std::string(); }, "d", 0},
        {"nothing there", [] { return std::string(); }, "f", 0},
        {"directory missing on the way", [] { return std::string(); }, "d/f", 0},
        {"hard link",
         [&] {
             write("f", "x");
             fs::create_hard_link(dir / "f", dir / "h");
             return std::string();
         },
         "h", 0},
        {"link to a file", [&] { return write("f", "x"), link("l", "f", false); }, "l", 1},
        {"link to a directory",
         [&] { return fs::create_directory(dir / "d"), link("l", "d", true); }, "l", 1},
        {"a file in a linked directory", [&] { return write("d/f", "x"), link("l", "d", true); },
         "l/f", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (const std::string why = c.setup(); !why.empty()) {
            std::cout << c.what << ": not tried, " << why << std::endl;
            continue;
        }
        errno = 0;
        EXPECT_EQ(platform::is_refused_link(name(c.file)),
                  by_system(0, c.windows) != 0 ? Answer::yes : Answer::no)
            << std::strerror(errno);
#ifdef _WIN32
        ASSERT_TRUE(remove_contents(dir.path()));
#else
        remove_left({"l", "h", "f", "d"});
#endif
    }
}

#ifdef _WIN32
// Wine shows a Unix link to a file as that file, and its DeleteFileW
// deletes the file the link leads to: such a link is not deleted. Windows
// deletes a link itself.
TEST_F(Platform, DeleteFileNeverDeletesWhatALinkLeadsTo) {
    write("f", "x");
    if (const std::string why = make_symbolic_link(dir / "l", L"f", false); !why.empty()) {
        GTEST_SKIP() << why;
    }
    errno = 0;
    const Deletion result = platform::delete_file(name("l"));
    if (under_wine()) {
        EXPECT_EQ(result, Deletion::failed);
        EXPECT_EQ(errno, EPERM) << std::strerror(errno);
    } else {
        EXPECT_EQ(result, Deletion::deleted);
    }
    EXPECT_EQ(bytes("f"), "x");
    EXPECT_TRUE(remove_contents(dir.path()));
}
#endif

TEST_F(Platform, PlacementOf) {
    fs::create_directories(dir / "a" / "b");
    using platform::Placement;
    struct Case {
        const char* what;
        std::string first;
        std::string second;
        Placement placement;
    };
    const std::string base = dir.path().string();
    const std::vector<Case> cases = {
        {"same name", "a/t", "a/t.bak", Placement::same_directory},
        {"through ./", "a/t", "a/./t.bak", Placement::same_directory},
        {"through b/..", "a/t", "a/b/../t.bak", Placement::same_directory},
        {"parent", "a/b/t", "a/t.bak", Placement::other_directory},
        {"other directory", "a/t", "a/b/t.bak", Placement::other_directory},
#ifdef _WIN32
        {"other separator", "a\\t", "a/t.bak", Placement::same_directory},
        {"letter case", "a/t", "A/t.bak", Placement::same_directory},
#else
        {"other file system", "a/t", "/proc/t.bak", Placement::other_file_system},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto full = [&](const std::string& n) {
            return fs::path(n).is_absolute() ? n : base + "/" + n;
        };
        Placement placement {};
        std::string failed = "not cleared";
        EXPECT_TRUE(platform::placement_of(full(c.first), full(c.second), placement, failed))
            << failed << ": " << std::strerror(errno);
        EXPECT_EQ(placement, c.placement);
        EXPECT_EQ(failed, "");
    }

    Placement placement {};
    std::string failed;
    errno = 0;
    EXPECT_FALSE(platform::placement_of(base + "/a/t", base + "/missing/t.bak", placement, failed));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(failed, base + "/missing/");
}

TEST_F(Platform, MoveFile) {
    struct Case {
        const char* what;
        Prepare setup; // after "a" is written, unless it says otherwise
        bool moved;
        int error_number; // when not moved
    };
    const Case cases[] = {
        {"to a free name", nullptr, true, 0},
        {"over a file", [](const Platform& p) { p.write("b", "older"); }, true, 0},
        {"over a read-only file",
         [](const Platform& p) {
             p.write("b", "older");
             p.make_read_only("b");
         },
         true, 0},
        // Two names of one file: the one moved from goes.
        {"over another name of the same file",
         [](const Platform& p) { fs::create_hard_link(p.dir / "a", p.dir / "b"); }, true, 0},
        {"from nothing", [](const Platform& p) { fs::remove(p.dir / "a"); }, false, ENOENT},
        {"over a directory", [](const Platform& p) { fs::create_directory(p.dir / "b"); }, false,
         EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("a", "moved");
        if (c.setup) {
            c.setup(*this);
        }
        errno = 0;
        EXPECT_EQ(platform::move_file(name("a"), name("b")), c.moved) << std::strerror(errno);
        if (c.moved) {
            EXPECT_FALSE(exists("a"));
            EXPECT_EQ(bytes("b"), "moved");
        } else {
            EXPECT_EQ(errno, c.error_number) << std::strerror(errno);
        }
        for (const char* left : {"a", "b"}) {
            if (exists(left) && !fs::is_directory(dir / left)) {
                fs::permissions(dir / left, fs::perms::owner_write, fs::perm_options::add);
            }
            fs::remove_all(dir / left);
        }
    }
}

TEST_F(Platform, NamesStartingWith) {
    for (const char* file : {".w-1.new", ".w-1.00ff.ready", ".w-2.new", "w-1", ".W-1.upper"}) {
        write(file, "x");
    }
    std::vector<std::string> names;
    EXPECT_TRUE(platform::names_starting_with(name(".w-1."), names)) << std::strerror(errno);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {name(".w-1.00ff.ready"), name(".w-1.new")}));

    EXPECT_TRUE(platform::names_starting_with(name(".none."), names));
    EXPECT_EQ(names, std::vector<std::string>());

    errno = 0;
    EXPECT_FALSE(platform::names_starting_with(name("missing/.w-1."), names));
    EXPECT_EQ(errno, ENOENT);
}

// A name no file system takes is said to be too long, not missing: a
// backup name like it is refused before anything is done.
TEST_F(Platform, NameTooLongIsSaidSo) {
    const std::string too_long = name(std::string(300, 'n'));
    FileKind kind = FileKind::other;
    platform::FileId id;
    errno = 0;
    EXPECT_EQ(platform::entry_at(too_long, kind, id), Lookup::failed);
    EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(platform::entry_id(too_long, id), Lookup::failed);
    EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
}

} // namespace

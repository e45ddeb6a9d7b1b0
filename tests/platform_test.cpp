// The calls of src/platform.h one by one, on files in a temporary directory:
// natively on POSIX systems and, built for Windows, under Wine. One table
// per call; rows that only one system family can have sit in #ifdef blocks
// of the table. Needs no privilege.
//
// Under Wine no symbolic link can be made from the Windows side
// (CreateSymbolicLinkW answers success and makes nothing) and the links Wine
// finds on the Unix side look like the files they lead to, so most link rows
// are POSIX-only; the tests of what Windows refuses make Unix links through
// ln (support/windows_links.h).
#include "platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

#include <windows.h>
#else
#include <unistd.h>
#endif

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace {

using platform::Answer;
using platform::Deletion;
using platform::FileKind;
using platform::Lookup;

#ifdef _WIN32
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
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
    // The switch of t.bak, t and the ready file n, as a run plans it.
    platform::SwitchPlan plan(bool may_exchange = true) const {
        platform::SwitchPlan plan {name("t"), name("t.bak"), name("n"), name("s"), "",
                                   {},        may_exchange};
        EXPECT_EQ(platform::entry_id(plan.target, plan.original), Lookup::found);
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
        fs::remove_all(dir / "d");
        fs::remove(dir / "f");
        fs::remove(dir / "l");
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

TEST_F(Platform, CreateExclusive) {
    struct Case {
        const char* what;
        Prepare setup;
        const char* file;
        int error_number; // 0: created
        const char* kept; // a file that must still hold "keep"
    };
    const Case cases[] = {
        {"free name", nullptr, "n", 0, nullptr},
        {"existing file", [](const Platform& p) { p.write("n", "keep"); }, "n", EEXIST, "n"},
        {"existing read-only file",
         [](const Platform& p) {
             p.write("n", "keep");
             p.make_read_only("n");
         },
         "n", EEXIST, "n"},
        {"directory", [](const Platform& p) { fs::create_directory(p.dir / "n"); }, "n", EEXIST,
         nullptr},
        {"directory missing on the way", nullptr, "d/n", ENOENT, nullptr},
#ifndef _WIN32
        {"link to a file, not followed",
         [](const Platform& p) {
             p.write("f", "keep");
             fs::create_symlink("f", p.dir / "n");
         },
         "n", EEXIST, "f"},
        // Nothing may be made where it leads.
        {"dangling link, not followed",
         [](const Platform& p) { fs::create_symlink("f", p.dir / "n"); }, "n", EEXIST, nullptr},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup) {
            c.setup(*this);
        }
        errno = 0;
        platform::File file = platform::create_exclusive(name(c.file));
        if (c.error_number == 0) {
            ASSERT_TRUE(file.is_open()) << std::strerror(errno);
            EXPECT_TRUE(platform::write_at(file, 0, "new", 3));
            EXPECT_TRUE(platform::sync_and_close(file));
            EXPECT_EQ(bytes(c.file), "new");
        } else {
            EXPECT_FALSE(file.is_open());
            EXPECT_EQ(errno, c.error_number) << std::strerror(errno);
        }
        if (c.kept != nullptr) {
            EXPECT_EQ(bytes(c.kept), "keep");
        } else {
            EXPECT_FALSE(exists("f"));
        }
        for (const char* left : {"n", "f", "d"}) {
            std::error_code ignored;
            fs::permissions(dir / left, fs::perms::owner_write,
                            fs::perm_options::add | fs::perm_options::nofollow, ignored);
            fs::remove_all(dir / left);
        }
    }
}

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
        fs::remove_all(dir / "d");
        fs::remove(dir / "f");
        fs::remove(dir / "l");
    }
}

TEST_F(Platform, FileInfo) {
    struct Case {
        const char* what;
        Prepare setup;
        const char* file;
        int error_number; // 0: found
        FileKind kind;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"regular file", [](const Platform& p) { p.write("f", "12345"); }, "f", 0,
         FileKind::regular, 5},
        {"directory", [](const Platform& p) { fs::create_directory(p.dir / "d"); }, "d", 0,
         FileKind::directory, 0},
        {"directory with a separator after it",
         [](const Platform& p) { fs::create_directory(p.dir / "d"); }, "d/", 0, FileKind::directory,
         0},
        {"nothing there", nullptr, "f", ENOENT, FileKind::other, 0},
#ifndef _WIN32
        {"link, followed",
         [](const Platform& p) {
             p.write("f", "12345");
             fs::create_symlink("f", p.dir / "l");
         },
         "l", 0, FileKind::regular, 5},
        {"dangling link", [](const Platform& p) { fs::create_symlink("f", p.dir / "l"); }, "l",
         ENOENT, FileKind::other, 0},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup) {
            c.setup(*this);
        }
        platform::FileInfo info;
        errno = 0;
        const bool found = platform::file_info(name(c.file), info);
        EXPECT_EQ(found, c.error_number == 0) << std::strerror(errno);
        if (found) {
            EXPECT_EQ(info.kind, c.kind);
            if (c.kind == FileKind::regular) {
                EXPECT_EQ(info.size, c.size);
            }
        } else {
            EXPECT_EQ(errno, c.error_number) << std::strerror(errno);
        }
        fs::remove_all(dir / "d");
        fs::remove(dir / "f");
        fs::remove(dir / "l");
    }
}

TEST_F(Platform, FileInfoGivesWhatTheNewFileTakesOver) {
    write("f", "x");
    make_read_only("f");
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesW((dir / "f").c_str(), FILE_ATTRIBUTE_READONLY |
                                                            FILE_ATTRIBUTE_HIDDEN |
                                                            FILE_ATTRIBUTE_SYSTEM));
#endif
    platform::FileInfo info;
    ASSERT_TRUE(platform::file_info(name("f"), info));
#ifdef _WIN32
    EXPECT_EQ(info.owner, -1);
#else
    EXPECT_EQ(info.mode & 0777, 0444u);
    EXPECT_EQ(info.owner, static_cast<long long>(::geteuid()));
#endif
}

#ifdef __linux__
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
#endif

#ifdef __linux__
// The watch sees what other programs do to the file's bytes, through any
// name or descriptor, and nothing of the run's own reading and syncing.
TEST_F(Platform, WriteWatchSeesWritesOnly) {
    struct Case {
        const char* what;
        std::function<void(const Platform&, const platform::File&)> act;
        bool seen;
    };
    const Case cases[] = {
        {"nothing", [](const Platform&, const platform::File&) {}, false},
        {"read and synced",
         [](const Platform&, const platform::File& file) {
             char buffer[4];
             std::size_t got = 0;
             EXPECT_TRUE(platform::read_at(file, 0, buffer, sizeof buffer, got));
             EXPECT_TRUE(platform::sync_read_file(file));
         },
         false},
        {"read through another name",
         [](const Platform& p, const platform::File&) {
             EXPECT_EQ(p.bytes("second name"), "original");
         },
         false},
        {"written in place, same size",
         [](const Platform& p, const platform::File&) {
             std::FILE* other = std::fopen(p.name("second name").c_str(), "r+b");
             ASSERT_NE(other, nullptr);
             std::fputc('O', other);
             std::fclose(other);
         },
         true},
        {"truncated",
         [](const Platform& p, const platform::File&) { fs::resize_file(p.dir / "t", 3); }, true},
        {"appended to",
         [](const Platform& p, const platform::File&) {
             std::FILE* other = std::fopen(p.name("t").c_str(), "ab");
             ASSERT_NE(other, nullptr);
             std::fputs("more", other);
             std::fclose(other);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("t", "original");
        fs::create_hard_link(dir / "t", dir / "second name");
        const platform::File file = platform::open_for_reading(name("t"));
        ASSERT_TRUE(file.is_open());
        platform::WriteWatch watch;
        watch.start(file);
        c.act(*this, file);
        EXPECT_EQ(watch.saw_write(), c.seen);
        fs::remove(dir / "t");
        fs::remove(dir / "second name");
    }
}
#endif

TEST_F(Platform, OpenForReadingAndDescribe) {
    write("f", "12345");
    const platform::File file = platform::open_for_reading(name("f"));
    ASSERT_TRUE(file.is_open()) << std::strerror(errno);
    platform::FileInfo opened;
    EXPECT_TRUE(platform::file_info(file, opened));
    EXPECT_EQ(opened.kind, FileKind::regular);
    EXPECT_EQ(opened.size, 5u);
    EXPECT_EQ(opened.id, id_of("f"));
    // Open for reading, it can still be renamed and deleted (the switch
    // needs that on Windows).
    EXPECT_EQ(std::rename(name("f").c_str(), name("g").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(platform::delete_file(name("g")), Deletion::deleted) << std::strerror(errno);
    char first = 0;
    std::size_t got = 0;
    EXPECT_TRUE(platform::read_at(file, 0, &first, 1, got));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(first, '1');

    errno = 0;
    EXPECT_FALSE(platform::open_for_reading(name("missing")).is_open());
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Platform, FileIdIsTheFileNotTheName) {
    write("f", "x");
    write("g", "x");
    fs::create_hard_link(dir / "f", dir / "h");
    fs::create_directory(dir / "d");
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"f", "h", true},   // hard links
        {"f", "g", false},  // same bytes, other file
        {"d", "d/.", true}, // spellings of a directory
        {"d", "d/", true},  {"d", "f", false},
#ifdef _WIN32
        {"f", "F", true}, // letter case
        {"d", "D\\", true},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        EXPECT_EQ(id_of(c.a) == id_of(c.b), c.same);
    }
    EXPECT_NE(id_of("f"), platform::FileId {});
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
        fs::remove_all(dir / "d");
        fs::remove(dir / "f");
        fs::remove(dir / "l");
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
        for (const char* left : {"l", "h", "f", "d"}) {
            fs::remove_all(dir / left);
        }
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
        fs::remove_all(dir / "t.bak");
        fs::remove(dir / "t");
        fs::remove(dir / "n");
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
TEST_F(Platform, NameAsHeld) {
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

TEST(PlatformNames, SlotPathBytes) {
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

// The file read becomes the backup: its data is synced, whether or not it
// could be opened for writing, and it stays as it was.
TEST_F(Platform, SyncReadFile) {
    for (const bool read_only_file : {false, true}) {
        SCOPED_TRACE(read_only_file ? "read-only" : "writable");
        write("f", "12345");
        if (read_only_file) {
            make_read_only("f");
        }
        platform::FileInfo before;
        ASSERT_TRUE(platform::file_info(name("f"), before));
        platform::File file = platform::open_for_reading(name("f"));
        ASSERT_TRUE(file.is_open()) << std::strerror(errno);

        EXPECT_TRUE(platform::sync_read_file(file)) << std::strerror(errno);

        EXPECT_TRUE(file.close());
        platform::FileInfo after;
        ASSERT_TRUE(platform::file_info(name("f"), after));
        EXPECT_EQ(after.size, before.size);
        EXPECT_EQ(after.modified, before.modified);
        EXPECT_EQ(read_only("f"), read_only_file);
        EXPECT_EQ(bytes("f"), "12345");
        fs::permissions(dir / "f", fs::perms::owner_write, fs::perm_options::add);
        fs::remove(dir / "f");
    }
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
            for (const char* left : {"read", "t", "t.bak", "n"}) {
                fs::remove(dir / left);
            }
        }
    }
}

TEST_F(Platform, SyncAndCloseKeepsTheBytesWritten) {
    platform::File file = platform::create_exclusive(name("n"));
    ASSERT_TRUE(file.is_open());
    const std::string bytes_written(100000, '\n'); // raw bytes: no CR added
    ASSERT_TRUE(platform::write_at(file, 0, bytes_written.data(), bytes_written.size()));
    EXPECT_TRUE(platform::sync_and_close(file));
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(bytes("n"), bytes_written);
}

} // namespace

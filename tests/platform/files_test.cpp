// The files a run opens, from src/platform/file.h (and io.h as they use
// it): the target it reads and the new file it writes, what each says of
// itself, their syncs, and the watch for other programs' writes.
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using platform::Deletion;
using platform::FileKind;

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
        remove_left({"d", "f", "l"});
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

TEST_F(Platform, OpenForReadingAndFileInfo) {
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

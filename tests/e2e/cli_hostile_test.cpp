// Targets and arguments chosen to trip the tool up: names with spaces, a
// leading '-', a newline or bytes that are no valid UTF-8; links, FIFOs,
// device nodes, a read-only file system; a path of 64 KiB. Each run either
// completes with the right backup or refuses with one line, and none hangs.
#include "cli_support.h"
#include "scoped_mounts.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const std::string DEFS = "/etc/defs/new.defs";
constexpr std::size_t BLOCK = 128 * 1024; // the tool's read size

// What a case's preparation works with.
struct Stage {
    fs::path dir;
    std::string target;                 // as passed to the tool
    std::string original;               // the bytes the target is to hold
    std::optional<ScopedMounts> mounts; // made by the cases that need them
};

// Each puts the target in place and returns why the case cannot run here,
// or an empty string.
using Prepare = std::string (*)(Stage&);

std::string regular_file(Stage& stage) {
    write_bytes(stage.dir / stage.target, stage.original);
    return {};
}

std::string absolute_link_elsewhere(Stage& stage) {
    const fs::path real = stage.dir / "elsewhere" / "real.bin";
    fs::create_directory(real.parent_path());
    write_bytes(real, stage.original);
    fs::create_symlink(real, stage.dir / stage.target);
    return {};
}

std::string dangling_link(Stage& stage) {
    fs::create_symlink(stage.dir / "nowhere.bin", stage.dir / stage.target);
    return {};
}

std::string fifo(Stage& stage) {
    if (::mkfifo((stage.dir / stage.target).c_str(), 0644) != 0) {
        return std::string("mkfifo: ") + std::strerror(errno);
    }
    return {};
}

// A node like /dev/null, made in the test's own directory.
std::string character_device(Stage& stage) {
    if (::geteuid() != 0) {
        return "mknod needs root";
    }
    if (::mknod((stage.dir / stage.target).c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        return std::string("mknod: ") + std::strerror(errno);
    }
    return {};
}

// The target on a small tmpfs that is made read-only once it holds it.
std::string on_read_only_file_system(Stage& stage) {
    if (::geteuid() != 0) {
        return "mounting a tmpfs needs root";
    }
    const fs::path where = (stage.dir / stage.target).parent_path();
    fs::create_directory(where);
    stage.mounts.emplace();
    if (const std::string why = stage.mounts->tmpfs(where, "size=1m"); !why.empty()) {
        return "cannot mount a tmpfs: " + why;
    }
    write_bytes(stage.dir / stage.target, stage.original);
    if (const std::string why = stage.mounts->make_read_only(where); !why.empty()) {
        return "cannot make the tmpfs read-only: " + why;
    }
    return {};
}

struct HostileCase {
    std::string name;
    std::string target;      // as passed, relative to the test's directory
    std::string backup = {}; // where the previous entry must end up; empty for a refusal
    std::string error = {};  // the refusal's line on standard error
    Prepare prepare = regular_file;
    std::string defs = DEFS;
    std::size_t size = 4096;
    std::vector<std::size_t> slots = {100, 2000};
};

class CliHostile : public CliTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(CliHostile, PatchesOrRefusesWithOneLine) {
    const HostileCase& c = GetParam();
    Stage stage {dir.path(), c.target, with_slots(c.size, c.slots), {}};
    if (const std::string why = c.prepare(stage); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Snapshot before = snapshot(dir.path());
    RunOptions options;
    options.timeout = std::chrono::seconds(20); // opening a FIFO would wait for a writer

    const RunResult run = slotpatch({c.target, c.defs}, options);
    ASSERT_FALSE(run.timed_out);
    if (c.backup.empty()) {
        EXPECT_EQ(run.out, "");
        expect_failed_unchanged(run, c.error, dir.path(), before);
        return;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, found_lines(c.slots.size()));
    ASSERT_EQ(fs::symlink_status(dir / c.target).type(), fs::file_type::regular);
    EXPECT_TRUE(same_bytes(read_bytes(dir / c.target), patched(stage.original, c.slots, c.defs)));
    // The previous entry (file or link) moved to the backup name as it was;
    // nothing else changed.
    Snapshot after = snapshot(dir.path());
    Snapshot expected = before;
    ASSERT_EQ(after.count(c.backup), 1u) << "no " << c.backup;
    EXPECT_EQ(after[c.backup], expected[c.target]);
    after.erase(c.target);
    after.erase(c.backup);
    expected.erase(c.target);
    EXPECT_EQ(after, expected);
}

// 64 KiB, from the root down; the second slot's path crosses a read
// boundary.
std::string path_of_64_kib() {
    std::string path = "/";
    while (path.size() < 64 * 1024) {
        path += "very long directory name/";
    }
    path.resize(64 * 1024 - 5);
    return path + ".defs";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CliHostile,
    ::testing::Values(
        HostileCase {
            .name = "NameWithSpaces", .target = "my tool v2.exe", .backup = "my tool v2.bak"},
        HostileCase {.name = "NameWithLeadingDash", .target = "-tool.exe", .backup = "-tool.bak"},
        HostileCase {.name = "NameLikeAnOption", .target = "--help", .backup = "--help.bak"},
        HostileCase {
            .name = "NameWithNewline", .target = "line\nbreak.exe", .backup = "line\nbreak.bak"},
        HostileCase {
            .name = "NameInUtf8", .target = "w\xC3\xA9rkzeug.exe", .backup = "w\xC3\xA9rkzeug.bak"},
        HostileCase {.name = "NameWithInvalidByte",
                     .target = "bad\xFFname.exe",
                     .backup = "bad\xFFname.bak"},
        HostileCase {
            .name = "SuffixOfInvalidBytes", .target = "tool.\xFF\xFE", .backup = "tool.bak"},
        HostileCase {.name = "AbsoluteLinkToFileElsewhere",
                     .target = "link.exe",
                     .backup = "link.bak",
                     .prepare = absolute_link_elsewhere},
        HostileCase {.name = "DanglingLink",
                     .target = "gone.exe",
                     .error = "gone.exe: No such file or directory",
                     .prepare = dangling_link},
        HostileCase {.name = "Fifo",
                     .target = "pipe.exe",
                     .error = "pipe.exe: not a regular file",
                     .prepare = fifo},
        HostileCase {.name = "CharacterDevice",
                     .target = "null.exe",
                     .error = "null.exe: not a regular file",
                     .prepare = character_device},
        HostileCase {.name = "ReadOnlyFileSystem",
                     .target = "ro/tool.exe",
                     .error = "ro/tool.exe: Read-only file system",
                     .prepare = on_read_only_file_system},
        HostileCase {.name = "DefsPathOf64KiB",
                     .target = "tool.exe",
                     .backup = "tool.bak",
                     .defs = path_of_64_kib(),
                     .size = 2 * BLOCK,
                     .slots = {1000, BLOCK - 20}}),
    CaseName {});

} // namespace

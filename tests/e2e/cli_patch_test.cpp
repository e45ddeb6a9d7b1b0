// Completed runs: the new target holds the patched bytes, the backup the old
// ones. (The permission bits: cli_posix_files_test.cpp.)
#include "cli_support.h"

#include <fstream>

namespace {

constexpr std::size_t BLOCK = 128 * 1024; // the tool's read size

struct PatchCase {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> slots;
    std::string path;
    std::string written = {}; // the path's bytes in the slots, when not the path's own
};

class CliPatch : public CliTest, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(CliPatch, WritesPathIntoEverySlotAndKeepsBackup) {
    const PatchCase& c = GetParam();
    const std::string original = with_slots(c.size, c.slots);
    write_bytes(dir / "tool.exe", original);

    const RunResult run = slotpatch({"tool.exe", c.path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, found_lines(c.slots.size()));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), original));
    const std::string& written = c.written.empty() ? c.path : c.written;
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.exe"), patched(original, c.slots, written)));
}

// Bytes beyond ASCII and both separators. On POSIX systems the argument's
// bytes reach the slots as they are, invalid UTF-8 and control characters
// included. Windows arguments are Unicode (the tests pass UTF-8), and the
// slots get them in the ANSI code page, 1252 in the tests' environment; a
// control character, which no Windows path holds, is refused there
// (tests/windows/cli_names_test.cpp).
#ifdef _WIN32
const PatchCase NON_ASCII {"NonAsciiBytesAndMixedSeparators",
                           2000,
                           {10, 700},
                           "C:\\defs/sub\\d\xC3\xA9"
                           "fs\xC3\xBF/\\x.defs",
                           "C:\\defs/sub\\d\xE9"
                           "fs\xFF/\\x.defs"};
#else
const PatchCase NON_ASCII {"NonAsciiBytesAndMixedSeparators",
                           2000,
                           {10, 700},
                           "C:\\defs/sub\\d\xC3\xA9"
                           "fs\xFF\x01/\\x.defs"};
#endif

const std::string LARGE_PATH = "/srv/defs/large.defs";
const std::size_t LARGE_SLOT_END = 16 + LARGE_PATH.size() + 1;

INSTANTIATE_TEST_SUITE_P(
    Runs, CliPatch,
    ::testing::Values(PatchCase {"EmptyFile", 0, {}, "/opt/defs"},
                      PatchCase {"NoSlotGivesCopy", 5000, {}, "/opt/defs"},
                      PatchCase {"TwoSlots", 4096, {0, 2000}, "/opt/defs/main.defs"},
                      PatchCase {"EmptyPath", 1000, {300}, ""}, NON_ASCII,
                      // Keyword, key bytes, path and its NUL each split by, starting at or
                      // ending at a read boundary; the last slot ends with the file.
                      PatchCase {"LargeFileSlotsAtReadBoundaries",
                                 24 * BLOCK,
                                 {0, BLOCK - 5, 2 * BLOCK - 12, 3 * BLOCK - 14, 4 * BLOCK - 16,
                                  5 * BLOCK - 18, 6 * BLOCK - LARGE_SLOT_END + 1, 7 * BLOCK,
                                  24 * BLOCK - LARGE_SLOT_END},
                                 LARGE_PATH}),
    CaseName {});

class CliSample : public CliTest {};

// What the sample target prints: the path its slot holds, then the path's
// length, which must follow the patch too.
std::string sample_output(const std::string& path) {
    return line(path) + line(std::to_string(path.size()));
}

TEST_F(CliSample, PatchedCopyPrintsNewPathAndBackupOldOne) {
    // The copy keeps the program's extension (.exe on Windows, which runs no
    // file without one); its backup is sample_target.bak all the same.
    const fs::path program = sample_target_exe();
    const std::string name = "sample_target" + program.extension().string();
    const fs::path copy = dir / name;
    fs::copy_file(program, copy);
    fs::permissions(copy, static_cast<fs::perms>(0755));
    const std::string old_path = "/usr/local/share/sample/defs.default";
    const std::string new_path = "/opt/e2e/defs/patched.defs";
    EXPECT_EQ(run_process({copy.string()}).out, sample_output(old_path));

    const RunResult run = slotpatch({name, new_path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, found_lines(1));
    const RunResult patched_run = run_process({copy.string()});
    EXPECT_EQ(patched_run.status, 0);
    EXPECT_EQ(patched_run.out, sample_output(new_path));
    const RunResult backup_run = run_process({(dir / "sample_target.bak").string()});
    EXPECT_EQ(backup_run.status, 0);
    EXPECT_EQ(backup_run.out, sample_output(old_path));
}

// The sample's slot holds 256 bytes and ends with the end mark: a path of
// 255 bytes fits, one of 256 does not, and that run changes nothing.
TEST_F(CliSample, PathThatDoesNotFitTheSlotIsRefused) {
    const fs::path program = sample_target_exe();
    const std::string name = "sample_target" + program.extension().string();
    fs::copy_file(program, dir / name);
    fs::permissions(dir / name, static_cast<fs::perms>(0755));
    const std::string original = read_bytes(dir / name);
    const std::size_t slot = original.find(std::string(SLOT_KEY.substr(0, 12)));
    ASSERT_NE(slot, std::string::npos);
    const std::string too_long = "/" + std::string(255, 'x');
    const Snapshot before = snapshot(dir.path());
    const RunResult refused = slotpatch({name, too_long});
    EXPECT_EQ(refused.out, found_lines(1)); // the slot was found before its end
    expect_failed_unchanged(refused,
                            name + ": path too long for the patch slot at offset " +
                                std::to_string(slot) + ": 257 bytes with its NUL, room for 256",
                            dir.path(), before);

    const std::string fits = "/" + std::string(254, 'y');
    const RunResult run = slotpatch({name, fits});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run_process({(dir / name).string()}).out, sample_output(fits));
}

// Writes `bytes` to `file`, leaving out whole 4 KiB blocks of zeros: where
// the file system makes holes, they are holes.
void write_with_holes(const fs::path& file, const std::string& bytes) {
    constexpr std::size_t HOLE_BLOCK = 4096;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (std::size_t at = 0; at < bytes.size(); at += HOLE_BLOCK) {
            const std::string_view block = std::string_view(bytes).substr(at, HOLE_BLOCK);
            if (block.size() == HOLE_BLOCK && block.find_first_not_of('\0') == std::string::npos) {
                continue;
            }
            out.seekp(static_cast<std::streamoff>(at));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        ASSERT_TRUE(out.flush());
    }
    fs::resize_file(file, bytes.size());
}

struct MarkCase {
    std::string name;
    std::size_t size;
    std::size_t slot; // where a slot as slot.h makes it starts
    std::size_t room; // of its field, all zeros, before the end mark
};

class CliEndMark : public CliTest, public ::testing::WithParamInterface<MarkCase> {};

// Wherever the mark falls (across the pass's reads and windows, after a
// hole, at the end of the file), a path one byte too long is refused and
// changes nothing, and one that fits is written.
TEST_P(CliEndMark, RefusesWhatDoesNotFitWhereverTheMarkLies) {
    const MarkCase& c = GetParam();
    std::string original(c.size, 'f');
    const std::string mark("\xff"
                           "Slotpatch End\xfe\x01");
    original.replace(c.slot, SLOT_KEY.size(), SLOT_KEY);
    original.replace(c.slot + SLOT_KEY.size(), c.room, std::string(c.room, '\0'));
    original.replace(c.slot + SLOT_KEY.size() + c.room, mark.size(), mark);
    write_with_holes(dir / "tool.exe", original);
    const Snapshot before = snapshot(dir.path());

    const std::string too_long(c.room, 'L');
    const RunResult refused = slotpatch({"tool.exe", too_long});
    expect_failed_unchanged(refused,
                            "tool.exe: path too long for the patch slot at offset " +
                                std::to_string(c.slot) + ": " + std::to_string(c.room + 1) +
                                " bytes with its NUL, room for " + std::to_string(c.room),
                            dir.path(), before);

    const std::string fits(c.room - 1, 'F');
    const RunResult run = slotpatch({"tool.exe", fits});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.exe"), patched(original, {c.slot}, fits)));
}

constexpr std::size_t KIB = 1024;
constexpr std::size_t WINDOW = 512 * KIB; // the pass's window

INSTANTIATE_TEST_SUITE_P(
    Places, CliEndMark,
    ::testing::Values(MarkCase {"MarkAcrossARead", 3 * BLOCK, BLOCK - 16 - 64 - 5, 64},
                      MarkCase {"MarkAcrossAWindow", 2 * WINDOW, WINDOW - 16 - 100 - 9, 100},
                      MarkCase {"FieldAcrossAWindow", 2 * WINDOW, WINDOW - 40, 300},
                      // The field is a hole of two blocks; the mark starts the data after it.
                      MarkCase {"MarkAfterAHole", 64 * KIB, 16 * KIB - 16, 8 * KIB},
                      MarkCase {"MarkEndsTheFile", 200 * KIB, 200 * KIB - 16 - 16 - 50, 50}),
    CaseName {});

struct ClosedDescriptors {
    std::string name;
    bool stdin_closed;
    bool stdout_closed;
};

class CliClosedStandardDescriptors : public CliTest,
                                     public ::testing::WithParamInterface<ClosedDescriptors> {};

// Files the tool opens could take a closed descriptor's number; the notices
// must not end up in one of them.
TEST_P(CliClosedStandardDescriptors, RunStillCompletes) {
    const ClosedDescriptors& c = GetParam();
    const std::vector<std::size_t> slots = {64, 900};
    const std::string original = with_slots(2000, slots);
    write_bytes(dir / "tool.exe", original);
    RunOptions options;
    options.stdin_closed = c.stdin_closed;
    options.stdout_closed = c.stdout_closed;
    const RunResult run = slotpatch({"tool.exe", "/opt/defs"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.stdout_closed ? "" : found_lines(2));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), original));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.exe"), patched(original, slots, "/opt/defs")));
}

INSTANTIATE_TEST_SUITE_P(Closed, CliClosedStandardDescriptors,
                         ::testing::Values(ClosedDescriptors {"Stdin", true, false},
                                           ClosedDescriptors {"Stdout", false, true},
                                           ClosedDescriptors {"StdinAndStdout", true, true}),
                         CaseName {});

} // namespace

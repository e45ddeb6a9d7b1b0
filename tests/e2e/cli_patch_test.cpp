// Completed runs: the new target holds the patched bytes, the backup the old
// ones. (The permission bits: cli_posix_files_test.cpp.)
#include "cli_support.h"

namespace {

constexpr std::size_t BLOCK = 128 * 1024; // the tool's read size

struct PatchCase {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> slots;
    std::string path;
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
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.exe"), patched(original, c.slots, c.path)));
}

const std::string LARGE_PATH = "/srv/defs/large.defs";
const std::size_t LARGE_SLOT_END = 16 + LARGE_PATH.size() + 1;

INSTANTIATE_TEST_SUITE_P(
    Runs, CliPatch,
    ::testing::Values(PatchCase {"EmptyFile", 0, {}, "/opt/defs"},
                      PatchCase {"NoSlotGivesCopy", 5000, {}, "/opt/defs"},
                      PatchCase {"TwoSlots", 4096, {0, 2000}, "/opt/defs/main.defs"},
                      PatchCase {"EmptyPath", 1000, {300}, ""},
                      PatchCase {"NonAsciiBytesAndMixedSeparators",
                                 2000,
                                 {10, 700},
                                 "C:\\defs/sub\\d\xC3\xA9"
                                 "fs\xFF\x01/\\x.defs"},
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

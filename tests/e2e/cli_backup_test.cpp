// Targets the tool patches or refuses: where the target's current content
// goes (the backup name rules), and the names it must refuse because the
// run could not be done without destroying something. A refusal changes
// nothing; a completed run moves the previous entry, as it was, to the
// backup name and changes nothing else.
#include "cli_tables.h"

std::string regular_file(Stage& stage) {
    const fs::path file = stage.dir / stage.target;
    fs::create_directories(file.parent_path());
    write_bytes(file, stage.original);
    return {};
}

std::string folder(Stage& stage) {
    fs::create_directories(stage.dir / stage.target);
    write_bytes(stage.dir / stage.target / "inside.exe", with_slots(100, {10}));
    return {};
}

TEST_P(CliTarget, PatchesOrRefusesWithOneLine) {
    const TargetCase& c = GetParam();
    Stage stage {dir.path(), c.target, with_slots(c.size, c.slots), {}};
    write_bytes(dir / "bystander.exe", with_slots(100, {10}));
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
    // nothing else changed, and nothing was left beside them.
    Snapshot after = snapshot(dir.path());
    Snapshot expected = before;
    const auto key = [](const std::string& name) {
        return fs::path(name).lexically_normal().generic_string(); // as snapshot() spells it
    };
    ASSERT_EQ(after.count(key(c.backup)), 1u) << "no " << c.backup;
    EXPECT_EQ(after[key(c.backup)], expected[key(c.target)]);
    for (const std::string& name : {key(c.target), key(c.backup)}) {
        after.erase(name);
        expected.erase(name);
    }
    EXPECT_EQ(after, expected);
}

namespace {

std::string older_backup(Stage& stage, const std::string& name) {
    write_bytes(stage.dir / name, "older backup");
    return regular_file(stage);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Names, CliTarget,
    ::testing::Values(
        TargetCase {.name = "Missing",
                    .target = "absent.exe",
                    .error = "absent.exe: No such file or directory",
                    .prepare = [](Stage&) { return std::string(); }},
        TargetCase {.name = "EmptyName",
                    .target = "",
                    .error = "No such file or directory",
                    .prepare = [](Stage&) { return std::string(); }},
        TargetCase {.name = "MissingDirectory",
                    .target = "absent.d/tool",
                    .error = "absent.d/tool: No such file or directory",
                    .prepare = [](Stage&) { return std::string(); }},
        TargetCase {.name = "Directory",
                    .target = "folder",
                    .error = "folder: Is a directory",
                    .prepare = folder},
        TargetCase {.name = "SuffixReplaced", .target = "tool.exe", .backup = "tool.bak"},
        TargetCase {.name = "SuffixAppended", .target = "tool", .backup = "tool.bak"},
        TargetCase {.name = "OnlyLastSuffixReplaced", .target = "a.tar.gz", .backup = "a.tar.bak"},
        TargetCase {.name = "OlderBackupReplaced",
                    .target = "tool.exe",
                    .backup = "tool.bak",
                    .prepare = [](Stage& s) { return older_backup(s, "tool.bak"); }},
        TargetCase {.name = "DotInDirectoryPart", .target = "tools.d/cmd", .backup = "tools.bak"},
        TargetCase {.name = "DotInDirectoryPartWithFileThere",
                    .target = "tools.d/cmd",
                    .error = "tools.bak: File exists",
                    .prepare = [](Stage& s) { return older_backup(s, "tools.bak"); }},
        // "./cmd" gives ".bak" in the target's own directory: an older
        // ".bak", the previous run's, is replaced as usual.
        TargetCase {.name = "DotStartsRelativeName", .target = "./cmd", .backup = ".bak"},
        TargetCase {.name = "DotStartsRelativeNameWithOlderBackup",
                    .target = "./cmd",
                    .backup = ".bak",
                    .prepare = [](Stage& s) { return older_backup(s, ".bak"); }},
        TargetCase {.name = "TargetHasBackupSuffix",
                    .target = "x.bak",
                    .error = "x.bak: backup name is the target itself"},
        // Another name of the same file is replaced like any older backup:
        // a hard link a user made, or what a killed switch left.
        TargetCase {.name = "BackupNameIsHardLinkToTarget",
                    .target = "y.exe",
                    .backup = "y.bak",
                    .prepare =
                        [](Stage& s) {
                            regular_file(s);
                            fs::create_hard_link(s.dir / "y.exe", s.dir / "y.bak");
                            return std::string();
                        }},
        TargetCase {.name = "BackupNameIsDirectory",
                    .target = "t.exe",
                    .error = "t.bak: Is a directory",
                    .prepare =
                        [](Stage& s) {
                            fs::create_directory(s.dir / "t.bak");
                            return regular_file(s);
                        }}),
    CaseName {});

namespace {

using CliRepeatedRun = CliTest;

// The second run on a target finds the first one's backup and replaces it
// with what the first one wrote.
TEST_F(CliRepeatedRun, SecondRunReplacesTheFirstRunsBackup) {
    const std::vector<std::size_t> slots = {40, 700};
    const std::string original = with_slots(1000, slots);
    for (const auto& [target, backup] : {std::pair {"./cmd", ".bak"}, {"tool.exe", "tool.bak"}}) {
        SCOPED_TRACE(target);
        write_bytes(dir / target, original);
        for (const std::string defs : {"/opt/first.defs", "/opt/again.defs"}) {
            const std::string before = read_bytes(dir / target);
            const RunResult run = slotpatch({target, defs});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, found_lines(slots.size()));
            EXPECT_TRUE(same_bytes(read_bytes(dir / backup), before));
            EXPECT_TRUE(same_bytes(read_bytes(dir / target), patched(original, slots, defs)));
        }
    }
}

} // namespace

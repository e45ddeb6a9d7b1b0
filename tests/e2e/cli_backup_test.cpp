// Where the target's current content goes: the backup name rules, and the
// names the tool must refuse because the backup would destroy something.
#include "cli_tables.h"

namespace {

const std::vector<std::size_t> SLOTS = {24};

} // namespace

TEST_P(CliBackupName, PlacesOrRefusesBackup) {
    const BackupCase& c = GetParam();
    const std::string original = with_slots(200, SLOTS);
    fs::create_directories((dir / c.target).parent_path());
    write_bytes(dir / c.target, original);
    if (c.prepare != nullptr) {
        c.prepare(dir.path());
    }
    const Snapshot before = snapshot(dir.path());

    const RunResult run = slotpatch({c.target, DEFS});
    if (c.backup.empty()) {
        EXPECT_EQ(run.out, "");
        expect_failed_unchanged(run, c.error, dir.path(), before);
        return;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, found_lines(SLOTS.size()));
    ASSERT_TRUE(fs::is_regular_file(dir / c.backup));
    EXPECT_TRUE(same_bytes(read_bytes(dir / c.backup), original));
    EXPECT_TRUE(same_bytes(read_bytes(dir / c.target), patched(original, SLOTS, DEFS)));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CliBackupName,
    ::testing::Values(
        BackupCase {"SuffixReplaced", "tool.exe", "tool.bak"},
        BackupCase {"SuffixAppended", "tool", "tool.bak"},
        BackupCase {"OnlyLastSuffixReplaced", "a.tar.gz", "a.tar.bak"},
        BackupCase {"OlderBackupReplaced", "tool.exe", "tool.bak", "",
                    [](const fs::path& dir) { write_bytes(dir / "tool.bak", "older backup"); }},
        BackupCase {"DotInDirectoryPart", "tools.d/cmd", "tools.bak"},
        BackupCase {"DotStartsRelativeName", "./cmd", ".bak"},
        BackupCase {"TargetHasBackupSuffix", "x.bak", "",
                    "x.bak: backup name is the target itself"},
        BackupCase {
            "BackupNameIsHardLinkToTarget", "y.exe", "", "y.exe: backup name is the target itself",
            [](const fs::path& dir) { fs::create_hard_link(dir / "y.exe", dir / "y.bak"); }},
        BackupCase {"DotInDirectoryPartWithFileThere", "tools.d/cmd", "", "tools.bak: File exists",
                    [](const fs::path& dir) { write_bytes(dir / "tools.bak", "not a backup"); }}),
    CaseName {});

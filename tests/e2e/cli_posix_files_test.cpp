// What only POSIX file systems have: FIFOs, symbolic links (which the tool
// patches: the link moves to the backup name), permission bits, the limit
// on the length of one name, and paths longer than Windows takes.
#include "cli_tables.h"

#include <sys/stat.h>

namespace {

const std::string NAME_253 = std::string(253, 'n'); // its backup name takes 257 bytes
// Windows takes no full path over 260 characters (MAX_PATH) from a program
// that has not declared itself aware of long paths.
const std::string LONG_DIRS = std::string(100, 'a') + "/" + std::string(100, 'b') + "/";
const std::string LONG_STEM = std::string(120, 'c');

} // namespace

INSTANTIATE_TEST_SUITE_P(
    PosixKinds, CliRefusedTarget,
    ::testing::Values(RefusedTarget {"NameTooLong", std::string(256, 'n'),
                                     std::string(256, 'n') + ": File name too long", nullptr},
                      RefusedTarget {"Fifo", "pipe", "pipe: not a regular file",
                                     [](const fs::path& dir) {
                                         ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
                                     }},
                      RefusedTarget {"DanglingLink", "gone.exe",
                                     "gone.exe: No such file or directory",
                                     [](const fs::path& dir) {
                                         fs::create_symlink("nowhere", dir / "gone.exe");
                                     }},
                      RefusedTarget {"LinkToDirectory", "dirlink", "dirlink: Is a directory",
                                     [](const fs::path& dir) {
                                         make_folder(dir);
                                         fs::create_directory_symlink("folder", dir / "dirlink");
                                     }}),
    CaseName {});

INSTANTIATE_TEST_SUITE_P(
    PosixRules, CliBackupName,
    ::testing::Values(
        BackupCase {"NameOver300Bytes", LONG_DIRS + LONG_STEM + ".exe",
                    LONG_DIRS + LONG_STEM + ".bak"},
        BackupCase {"BackupNameIsSymlinkToTarget", "y.exe", "",
                    "y.exe: backup name is the target itself",
                    [](const fs::path& dir) { fs::create_symlink("y.exe", dir / "y.bak"); }},
        BackupCase {"BackupNameTooLong", NAME_253, "", NAME_253 + ": File name too long"}),
    CaseName {});

namespace {

class CliSymlink : public CliTest {};

TEST_F(CliSymlink, LinkMovesToBackupNameAndRegularFileTakesItsPlace) {
    const std::vector<std::size_t> slots = {40, 300};
    const std::string original = with_slots(1000, slots);
    write_bytes(dir / "real.bin", original);
    fs::create_symlink("real.bin", dir / "link.exe");

    const RunResult run = slotpatch({"link.exe", DEFS});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, found_lines(2));
    ASSERT_TRUE(fs::is_symlink(dir / "link.bak"));
    EXPECT_EQ(fs::read_symlink(dir / "link.bak"), "real.bin");
    ASSERT_EQ(fs::symlink_status(dir / "link.exe").type(), fs::file_type::regular);
    EXPECT_TRUE(same_bytes(read_bytes(dir / "link.exe"), patched(original, slots, DEFS)));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "real.bin"), original));
}

// The backup of tools.d/cmd lands in the parent directory, where a relative
// link moved there resolves differently. The new file must still be made
// from what the target held, whether or not the parent has a file of the
// link's name.
TEST_F(CliSymlink, RelativeLinkWhoseBackupLandsInParentDirectory) {
    const std::vector<std::size_t> slots = {40};
    const std::string original = with_slots(1000, slots);
    for (const bool parent_has_same_name : {false, true}) {
        SCOPED_TRACE(parent_has_same_name ? "parent has a real.exe" : "parent has no real.exe");
        const fs::path place = dir / (parent_has_same_name ? "shadowed" : "plain");
        fs::create_directories(place / "tools.d");
        write_bytes(place / "tools.d" / "real.exe", original);
        fs::create_symlink("real.exe", place / "tools.d" / "cmd");
        if (parent_has_same_name) {
            write_bytes(place / "real.exe", "an unrelated file");
        }
        RunOptions options;
        options.working_directory = place;

        const RunResult run = slotpatch({"tools.d/cmd", DEFS}, options);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, found_lines(1));
        EXPECT_TRUE(fs::is_symlink(place / "tools.bak"));
        EXPECT_EQ(fs::symlink_status(place / "tools.d" / "cmd").type(), fs::file_type::regular);
        EXPECT_TRUE(
            same_bytes(read_bytes(place / "tools.d" / "cmd"), patched(original, slots, DEFS)));
        EXPECT_TRUE(same_bytes(read_bytes(place / "tools.d" / "real.exe"), original));
    }
}

struct ModeCase {
    std::string name;
    unsigned mode;
    unsigned new_mode;
};

class CliPermissions : public CliTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CliPermissions, NewTargetGetsOldPermissionBitsOnly) {
    const ModeCase& c = GetParam();
    write_bytes(dir / "tool.exe", with_slots(500, {100}));
    fs::permissions(dir / "tool.exe", static_cast<fs::perms>(c.mode));
    RunOptions options;
    options.umask = 0777; // the tool's result must not depend on it
    const RunResult run = slotpatch({"tool.exe", "/opt/defs"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "tool.exe").permissions()), c.new_mode);
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "tool.bak").permissions()), c.mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, CliPermissions,
                         ::testing::Values(ModeCase {"Executable", 0755, 0755},
                                           ModeCase {"GroupReadable", 0640, 0640},
                                           ModeCase {"ReadOnly", 0444, 0444},
                                           ModeCase {"SetuidDropped", 04755, 0755},
                                           ModeCase {"SetgidDropped", 02750, 0750}),
                         CaseName {});

} // namespace

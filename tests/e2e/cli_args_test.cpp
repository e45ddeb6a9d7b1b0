// The command line, and targets the tool must refuse before it changes
// anything: wrong argument counts, names that lead to no regular file.
// Symbolic link targets, which it patches, are here too.
#include "cli_support.h"

#include <sys/stat.h>

namespace {

const std::string DEFS = "/etc/defs/new.defs";

class CliUsage : public CliTest {};

TEST_F(CliUsage, WrongArgumentCountPrintsUsageWithArgv0AsGiven) {
    write_bytes(dir / "t.exe", with_slots(100, {10}));
    const Snapshot before = snapshot(dir.path());
    const std::vector<std::string> program_names = {SLOTPATCH_EXE, "renamed-tool"};
    const std::vector<std::vector<std::string>> arg_lists = {
        {}, {"t.exe"}, {"t.exe", DEFS, "extra"}};
    for (const std::string& program_name : program_names) {
        for (const auto& args : arg_lists) {
            SCOPED_TRACE(program_name + " with " + std::to_string(args.size()) + " arguments");
            std::vector<std::string> argv {program_name};
            argv.insert(argv.end(), args.begin(), args.end());
            RunOptions options;
            options.program = SLOTPATCH_EXE;
            options.working_directory = dir.path();
            const RunResult run = run_process(argv, options);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "usage : " + program_name + " quorimCommandName DefsfileFullPath\n");
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

struct RefusedTarget {
    std::string name;
    std::string target; // as passed
    std::string error;  // the line on standard error
    void (*prepare)(const fs::path& dir);
};

class CliRefusedTarget : public CliTest, public ::testing::WithParamInterface<RefusedTarget> {};

TEST_P(CliRefusedTarget, ReportsAndTouchesNothing) {
    const RefusedTarget& c = GetParam();
    write_bytes(dir / "other.exe", with_slots(100, {10})); // a bystander
    if (c.prepare != nullptr) {
        c.prepare(dir.path());
    }
    const Snapshot before = snapshot(dir.path());
    RunOptions options;
    options.timeout = std::chrono::seconds(20); // reading a FIFO would never end
    const RunResult run = slotpatch({c.target, DEFS}, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error + "\n");
    EXPECT_EQ(snapshot(dir.path()), before);
}

void make_directory(const fs::path& dir) {
    fs::create_directory(dir / "folder");
    write_bytes(dir / "folder" / "inside.exe", with_slots(100, {10}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CliRefusedTarget,
    ::testing::Values(
        RefusedTarget {"Missing", "absent.exe", "absent.exe: No such file or directory", nullptr},
        RefusedTarget {"EmptyName", "", "No such file or directory", nullptr},
        RefusedTarget {"MissingDirectory", "absent.d/tool",
                       "absent.d/tool: No such file or directory", nullptr},
        RefusedTarget {"NameTooLong", std::string(256, 'n'),
                       std::string(256, 'n') + ": File name too long", nullptr},
        RefusedTarget {"Directory", "folder", "folder: Is a directory", make_directory},
        RefusedTarget {
            "Fifo", "pipe", "pipe: not a regular file",
            [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0); }},
        RefusedTarget {
            "DanglingLink", "gone.exe", "gone.exe: No such file or directory",
            [](const fs::path& dir) { fs::create_symlink("nowhere", dir / "gone.exe"); }},
        RefusedTarget {"LinkToDirectory", "dirlink", "dirlink: Is a directory",
                       [](const fs::path& dir) {
                           make_directory(dir);
                           fs::create_directory_symlink("folder", dir / "dirlink");
                       }}),
    CaseName {});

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

} // namespace

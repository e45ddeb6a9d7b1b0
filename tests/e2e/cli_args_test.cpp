// The command line, and targets the tool must refuse before it changes
// anything: wrong argument counts, names that lead to no regular file.
#include "cli_tables.h"

namespace {

class CliUsage : public CliTest {};

TEST_F(CliUsage, WrongArgumentCountPrintsUsageWithArgv0AsGiven) {
    write_bytes(dir / "t.exe", with_slots(100, {10}));
    const Snapshot before = snapshot(dir.path());
    // Spaces and backslashes must reach the tool as they are, whatever a
    // system's command line does with them.
    const std::vector<std::string> program_names = {slotpatch_exe(), "renamed-tool",
                                                    "C:\\Program Files\\sp\\slotpatch.exe",
                                                    "..\\bin\\SlotPatch"};
    const std::vector<std::vector<std::string>> arg_lists = {
        {}, {"t.exe"}, {"t.exe", DEFS, "extra"}};
    for (const std::string& program_name : program_names) {
        for (const auto& args : arg_lists) {
            SCOPED_TRACE(program_name + " with " + std::to_string(args.size()) + " arguments");
            std::vector<std::string> argv {program_name};
            argv.insert(argv.end(), args.begin(), args.end());
            RunOptions options;
            options.program = slotpatch_exe();
            options.working_directory = dir.path();
            const RunResult run = run_process(argv, options);
            EXPECT_EQ(run.out, "");
            expect_failed_unchanged(
                run, "usage : " + program_name + " quorimCommandName DefsfileFullPath", dir.path(),
                before);
        }
    }
}

} // namespace

void make_folder(const fs::path& dir) {
    fs::create_directory(dir / "folder");
    write_bytes(dir / "folder" / "inside.exe", with_slots(100, {10}));
}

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
    EXPECT_EQ(run.out, "");
    expect_failed_unchanged(run, c.error, dir.path(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CliRefusedTarget,
    ::testing::Values(RefusedTarget {"Missing", "absent.exe",
                                     "absent.exe: No such file or directory", nullptr},
                      RefusedTarget {"EmptyName", "", "No such file or directory", nullptr},
                      RefusedTarget {"MissingDirectory", "absent.d/tool",
                                     "absent.d/tool: No such file or directory", nullptr},
                      RefusedTarget {"Directory", "folder", "folder: Is a directory", make_folder}),
    CaseName {});

// The command line: a wrong argument count changes nothing and prints the
// usage line. (Targets the tool must refuse: cli_backup_test.cpp.)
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

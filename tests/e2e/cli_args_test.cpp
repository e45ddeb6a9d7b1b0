// The command line: help and version as the only argument; a wrong
// argument count changes nothing and prints the usage line. (Targets the
// tool must refuse: cli_backup_test.cpp.)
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

struct OptionCase {
    std::string name;
    std::vector<std::string> args;
    std::string out_starts_with; // empty: nothing on standard output
    std::string error = {};      // empty: status 0 and nothing on standard error
};

class CliOption : public CliTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(CliOption, AnswersAloneAndTouchesNothing) {
    const OptionCase& c = GetParam();
    write_bytes(dir / "t.exe", with_slots(100, {10}));
    const Snapshot before = snapshot(dir.path());
    const RunResult run = slotpatch(c.args);
    EXPECT_EQ(snapshot(dir.path()), before);
    if (!c.error.empty()) {
        EXPECT_EQ(run.out, "");
        expect_failed_unchanged(run, c.error, dir.path(), before);
        return;
    }
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with(c.out_starts_with)) << run.out;
}

const std::string USAGE_LINE = "usage : " + slotpatch_exe() + " quorimCommandName DefsfileFullPath";
const std::string VERSION_LINE = line("slotpatch " SLOTPATCH_VERSION);

// --verify-signature on a missing file: no verdict.
#ifdef _WIN32
const std::string MISSING_SIGNED = "missing.exe: No such file or directory";
#else
const std::string MISSING_SIGNED = "missing.exe: --verify-signature asks Windows (WinVerifyTrust), "
                                   "and this is not Windows; osslsigncode verify answers here";
#endif

INSTANTIATE_TEST_SUITE_P(
    Options, CliOption,
    ::testing::Values(
        OptionCase {"Help", {"--help"}, line(USAGE_LINE) + line("")},
        OptionCase {"ShortHelp", {"-h"}, line(USAGE_LINE) + line("")},
        OptionCase {"Version", {"--version"}, VERSION_LINE},
        OptionCase {"ShortVersion", {"-V"}, VERSION_LINE},
        // Only alone: with two arguments an option is a file name.
        OptionCase {"HelpWithAnotherArgument",
                    {"--help", "--version"},
                    "",
                    "--help: No such file or directory"},
        OptionCase {"HelpWithTwoMore", {"-h", "a", "b"}, "", USAGE_LINE},
        OptionCase {"UnknownOption", {"--verbose"}, "", USAGE_LINE},
        // --host=HOST only before two more: with one more it
        // is a target's name, as it always was.
        OptionCase {"HostWithOneMore",
                    {"--host=t.exe", DEFS},
                    "",
                    "--host=t.exe: No such file or directory"},
        OptionCase {"UnknownOptionBeforeTwo", {"--hots=t.exe", "t.exe", DEFS}, "", USAGE_LINE},
        OptionCase {"HostTwice", {"--host=t.exe", "--host=t.exe", "t.exe", DEFS}, "", USAGE_LINE},
        OptionCase {"HostEmpty", {"--host=", "t.exe", DEFS}, "", USAGE_LINE},
        OptionCase {"HostWithThreeMore", {"--host=t.exe", "t.exe", DEFS, "extra"}, "", USAGE_LINE},
        OptionCase {"VerifySignatureEmpty", {"--verify-signature="}, "", USAGE_LINE},
        OptionCase {
            "VerifySignatureMissing", {"--verify-signature=missing.exe"}, "", MISSING_SIGNED}),
    CaseName {});

// --verify-signature=FILE reads FILE only, and gives Windows' verdict on its
// signature (signed files: tests/signed/check.sh); elsewhere it says that
// it asks Windows.
TEST_F(CliUsage, VerifySignatureGivesTheVerdictAndTouchesNothing) {
    write_bytes(dir / "t.exe", with_slots(100, {10}));
    const Snapshot before = snapshot(dir.path());
    const RunResult run = slotpatch({"--verify-signature=t.exe"});
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(run.status, 1);
#ifdef _WIN32
    EXPECT_EQ(run.out, line("0x800B0003 t.exe: not a file of a kind Windows signs"));
    EXPECT_EQ(run.err, "");
#else
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, line("t.exe: --verify-signature asks Windows (WinVerifyTrust), and this is "
                            "not Windows; osslsigncode verify answers here"));
#endif
}

#ifndef _WIN32
// On POSIX systems --host changes nothing, whatever it names: the run is
// the run without it.
TEST_F(CliUsage, HostChangesNothingOnPosix) {
    const std::string original = with_slots(100, {10});
    write_bytes(dir / "t.exe", original);
    const RunResult run = slotpatch({"--host=missing.exe", "t.exe", DEFS});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, line("Found keyword"));
    EXPECT_EQ(read_bytes(dir / "t.exe"), patched(original, {10}, DEFS));
    EXPECT_EQ(read_bytes(dir / "t.bak"), original);
}
#endif

} // namespace

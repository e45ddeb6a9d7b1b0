// The switch of names, step by step, through strace: its fault injection
// makes the file system offer no exchange (EINVAL) or no hard link (EPERM),
// kills the run at the entry of one chosen call (the call is not made), or
// holds the run there while the test changes the target. Each way of
// switching is killed at each of its steps; the original must never be
// lost, and the next run must finish or undo what the killed one left.
#include "cli_support.h"
#include "strace.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string DEFS = "/opt/defs/switch.defs";
const std::string OLDER = "older backup";
const std::vector<std::size_t> SLOTS = {100, 40000};

// What a name holds.
enum Holds { ORIGINAL, PATCH, OLDER_BACKUP, NOTHING };

const char* describe(Holds holds) {
    static const char* const NAMES[] = {"the original", "the patch", "the older backup", "nothing"};
    return NAMES[holds];
}

class CliSwitch : public CliTest {
protected:
    const std::string original = with_slots(64 * 1024, SLOTS);
    const std::string patch = patched(original, SLOTS, DEFS);

    void SetUp() override {
        if (strace_program().empty()) {
            GTEST_SKIP() << "strace is not installed (tests/run installs it)";
        }
        write_bytes(dir / "t.exe", original);
        write_bytes(dir / "t.bak", OLDER);
    }

    // slotpatch t.exe DEFS under strace with `options` (-e ...).
    ChildProcess start_traced(const std::vector<std::string>& trace_options,
                              RunOptions run_options = {}) const {
        run_options.working_directory = dir.path();
        return start_process(traced(trace_options, {slotpatch_exe(), "t.exe", DEFS}), run_options);
    }

    Holds holds(const std::string& name) const {
        if (compare_file(dir / name, original) == FileMatch::same) {
            return ORIGINAL;
        }
        if (compare_file(dir / name, patch) == FileMatch::same) {
            return PATCH;
        }
        if (compare_file(dir / name, OLDER) == FileMatch::same) {
            return OLDER_BACKUP;
        }
        return compare_file(dir / name, "") == FileMatch::missing ? NOTHING : OLDER_BACKUP;
    }

    bool original_somewhere() const {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (compare_file(entry.path(), original) == FileMatch::same) {
                return true;
            }
        }
        return false;
    }
};

// The target gone between two looks at it during the checks (its third
// look, after the one that settled and the one that found a regular file):
// the run says so rather than failing without a word.
TEST_F(CliSwitch, TargetGoneDuringTheChecksIsSaidSo) {
    const RunResult run = start_traced({"-P", "t.exe", "-e", "trace=newfstatat,lstat", "-e",
                                        "inject=newfstatat,lstat:error=ENOENT:when=3"})
                              .wait();
    // strace says first where -P found the name.
    std::string err = run.err;
    if (err.starts_with(strace_program() + ": ")) {
        err.erase(0, err.find('\n') + 1);
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(err, line("t.exe: No such file or directory"));
    EXPECT_EQ(holds("t.exe"), ORIGINAL);
    EXPECT_EQ(holds("t.bak"), OLDER_BACKUP);
    EXPECT_EQ(work_files(dir.path()), std::vector<std::string>());
}

// The work name of t.exe with `suffix`: ".slotpatch-", the FNV-1a digest
// of "t.exe", ".", the suffix.
std::string work_name(const std::string& suffix) {
    std::uint64_t digest = 14695981039346656037ULL;
    for (const char c : std::string("t.exe")) {
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char stem[40];
    std::snprintf(stem, sizeof stem, ".slotpatch-%016llx.",
                  static_cast<unsigned long long>(digest));
    return stem + suffix;
}

struct KillCase {
    std::string name;
    Offers offers;
    // Killed at the entry of this call (CALL@SUFFIX: of the call on the
    // work name with that suffix) ...
    std::string call;
    int when;                             // ... the when-th time it is made
    Holds target_killed, backup_killed;   // what the kill left
    Holds target_settled, backup_settled; // after the next run settled it
};

class CliSwitchKill : public CliSwitch, public ::testing::WithParamInterface<KillCase> {};

// Killed at one step, the run leaves the original under the target or the
// backup name. The next run settles what was left before anything else:
// here it then fails (its standard output is full), so that what it
// settled can be seen; the one after it completes.
TEST_P(CliSwitchKill, NextRunFinishesOrUndoesWithoutLosingTheOriginal) {
    const KillCase& c = GetParam();
    std::vector<std::string> trace = injections_for(c.offers);
    std::string call = c.call;
    if (const std::size_t at = call.find('@'); at != std::string::npos) {
        trace.insert(trace.end(), {"-P", work_name(call.substr(at + 1))});
        call.resize(at);
    }
    trace.insert(trace.end(), {"-e", "inject=" + call +
                                         ":error=EIO:signal=KILL:when=" + std::to_string(c.when)});
    const RunResult killed = start_traced(trace).wait();
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(holds("t.exe"), c.target_killed) << describe(holds("t.exe"));
    EXPECT_EQ(holds("t.bak"), c.backup_killed) << describe(holds("t.bak"));
    EXPECT_TRUE(original_somewhere());

    RunOptions full;
    full.stdout_file = "/dev/full";
    const RunResult settling = slotpatch({"t.exe", DEFS}, full);
    EXPECT_EQ(settling.status, 1);
    EXPECT_EQ(settling.err, line("stdout: No space left on device"));
    EXPECT_EQ(holds("t.exe"), c.target_settled) << describe(holds("t.exe"));
    EXPECT_EQ(holds("t.bak"), c.backup_settled) << describe(holds("t.bak"));
    EXPECT_EQ(work_files(dir.path()), std::vector<std::string>());

    const Holds before = holds("t.exe");
    const RunResult next = slotpatch({"t.exe", DEFS});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(holds("t.exe"), PATCH);
    EXPECT_EQ(holds("t.bak"), before);
    EXPECT_EQ(work_files(dir.path()), std::vector<std::string>());
}

// The calls of a run that name its work names, in order. Every way: the
// creation of the new file and of the record (their openat), the record's
// write (the first pwrite64), the syncs of the original (fsync 1),
// the new file (2) and the record (3), the rename of the finished file to
// its ready name (rename 1); at the end the removal of the record (unlink
// 1) and the sync of the directory (fsync 4). The exchange: renameat2 with
// the target, rename 2 of the original over the backup. The hard link:
// linkat to the spare name, rename 2 of that over the backup, rename 3 of
// the ready file over the target. Two renames: rename 2 of the target over
// the backup, rename 3 of the ready file over the target.
INSTANTIATE_TEST_SUITE_P(
    Steps, CliSwitchKill,
    ::testing::Values(KillCase {"BeforeNewFile", Offers::everything, "openat@part", 1, ORIGINAL,
                                OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      KillCase {"BeforeRecord", Offers::everything, "openat@intent", 1, ORIGINAL,
                                OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      KillCase {"BeforeRecordWrite", Offers::everything, "pwrite64", 1, ORIGINAL,
                                OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      KillCase {"BeforeRecordSync", Offers::everything, "fsync", 3, ORIGINAL,
                                OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      KillCase {"ExchangeBeforeReadyName", Offers::everything, "rename", 1,
                                ORIGINAL, OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      KillCase {"ExchangeBeforeExchange", Offers::everything, "renameat2", 1,
                                ORIGINAL, OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      KillCase {"ExchangeBeforeBackupRename", Offers::everything, "rename", 2,
                                PATCH, OLDER_BACKUP, PATCH, ORIGINAL},
                      KillCase {"ExchangeBeforeRecordRemoval", Offers::everything, "unlink", 1,
                                PATCH, ORIGINAL, PATCH, ORIGINAL},
                      KillCase {"ExchangeBeforeDirectorySync", Offers::everything, "fsync", 4,
                                PATCH, ORIGINAL, PATCH, ORIGINAL},
                      KillCase {"LinkBeforeLink", Offers::no_exchange, "linkat", 1, ORIGINAL,
                                OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      KillCase {"LinkBeforeBackupRename", Offers::no_exchange, "rename", 2,
                                ORIGINAL, OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      // The target and the backup are one file: the next run replaces that
                      // backup like any older one.
                      KillCase {"LinkBeforeTargetRename", Offers::no_exchange, "rename", 3,
                                ORIGINAL, ORIGINAL, ORIGINAL, ORIGINAL},
                      KillCase {"LinkBeforeRecordRemoval", Offers::no_exchange, "unlink", 1, PATCH,
                                ORIGINAL, PATCH, ORIGINAL},
                      KillCase {"LinkBeforeDirectorySync", Offers::no_exchange, "fsync", 4, PATCH,
                                ORIGINAL, PATCH, ORIGINAL},
                      KillCase {"RenamesBeforeFirst", Offers::renames_only, "rename", 2, ORIGINAL,
                                OLDER_BACKUP, ORIGINAL, OLDER_BACKUP},
                      // The target names nothing: the next run finishes the switch.
                      KillCase {"RenamesBetween", Offers::renames_only, "rename", 3, NOTHING,
                                ORIGINAL, PATCH, ORIGINAL},
                      KillCase {"RenamesBeforeRecordRemoval", Offers::renames_only, "unlink", 1,
                                PATCH, ORIGINAL, PATCH, ORIGINAL},
                      KillCase {"RenamesBeforeDirectorySync", Offers::renames_only, "fsync", 4,
                                PATCH, ORIGINAL, PATCH, ORIGINAL}),
    CaseName {});

// The hard link a killed switch leaves, made by hand, is the same: a backup
// name that leads to the target's file is replaced.
TEST_F(CliSwitch, BackupThatIsTheTargetsFileIsReplaced) {
    fs::remove(dir / "t.bak");
    fs::create_hard_link(dir / "t.exe", dir / "t.bak");
    const RunResult run = slotpatch({"t.exe", DEFS});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(holds("t.exe"), PATCH);
    EXPECT_EQ(holds("t.bak"), ORIGINAL);
    struct stat backup {};
    ASSERT_EQ(::stat((dir / "t.bak").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_nlink, 1u);
}

// A user who may not link another user's file (fs.protected_hardlinks) but
// may write the directory gets the exchange: the target's name never
// names nothing.
TEST_F(CliSwitch, UserWhoDoesNotOwnTheTargetGetsTheExchange) {
    std::ifstream setting("/proc/sys/fs/protected_hardlinks");
    int protected_links = 0;
    if (::geteuid() != 0 || !(setting >> protected_links) || protected_links != 1) {
        GTEST_SKIP() << "needs root and fs.protected_hardlinks=1";
    }
    const fs::path place = dir / "place";
    fs::create_directory(place);
    ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
    write_bytes(place / "t.exe", original);
    fs::permissions(place / "t.exe", static_cast<fs::perms>(0755));
    const fs::path log = dir / "trace.log";
    write_bytes(log, "");
    fs::permissions(log, static_cast<fs::perms>(0666));
    std::vector<std::string> argv {
        strace_program(), "-f", "-qq", "-o", log.string(), "-e", "trace=linkat,rename,renameat2"};
    if (SANITIZED_BUILD) {
        argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
    }
    argv.insert(argv.end(), {"--", slotpatch_for_anyone(), "t.exe", DEFS});
    RunOptions options;
    options.as_nobody = true;
    options.working_directory = place;
    const RunResult run = run_process(argv, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(same_bytes(read_bytes(place / "t.exe"), patch));
    EXPECT_TRUE(same_bytes(read_bytes(place / "t.bak"), original));
    std::ifstream trace(log);
    const std::string calls((std::istreambuf_iterator<char>(trace)), {});
    EXPECT_NE(calls.find("RENAME_EXCHANGE) = 0"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("rename(\"t.exe\""), std::string::npos) << calls;
}

struct ChangeCase {
    std::string name;
    Offers offers;
    std::string call; // held at the entry of this call ...
    int when;         // ... the when-th time
    // What another program does meanwhile, in the target's directory.
    std::string change;
};

class CliSwitchChange : public CliSwitch, public ::testing::WithParamInterface<ChangeCase> {};

// The target changed after the pass (while the run syncs) or after the
// last look (inside the switch): the run fails, and the names hold what
// they held, the changed file under the target's.
TEST_P(CliSwitchChange, FailsAndChangesNothing) {
    const ChangeCase& c = GetParam();
    // An hour back, so that any write shows in the time unless set back.
    fs::last_write_time(dir / "t.exe", fs::last_write_time(dir / "t.exe") - std::chrono::hours(1));
    write_bytes(dir / "other", with_slots(64 * 1024, {5}));
    write_bytes(dir / "notices", "");
    std::vector<std::string> trace = injections_for(c.offers);
    trace.insert(trace.end(), {"-e", "inject=" + c.call +
                                         ":delay_enter=5000000:when=" + std::to_string(c.when)});
    RunOptions options;
    options.stdout_file = dir / "notices";
    ChildProcess child = start_traced(trace, options);
    // Held once its notices are out (the syncs come after them), or once
    // its new file has its ready name (the last look comes right after).
    const bool in_switch = c.call != "fsync";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ready = [&] {
        const std::vector<std::string> names = work_files(dir.path());
        return std::any_of(names.begin(), names.end(),
                           [](const std::string& name) { return name.ends_with(".done"); });
    };
    while (in_switch ? !ready() : read_bytes(dir / "notices") != found_lines(SLOTS.size())) {
        ASSERT_FALSE(child.has_ended()) << child.wait().err;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (in_switch) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the last look
    }
    ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && " + c.change).c_str()), 0);
    fs::remove(dir / "notices");
    Snapshot before = snapshot(dir.path());
    std::erase_if(before, [](const auto& entry) { return is_work_file(entry.first); });

    const RunResult run = child.wait();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line("t.exe: changed during the run"));
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Writes in place that keep the size, with the modification time set back
// as it was: one byte early and one late, or truncated and grown back.
const std::string REWRITE =
    "touch -r t.exe stamp && printf x | dd of=t.exe bs=1 seek=10 conv=notrunc status=none && "
    "printf x | dd of=t.exe bs=1 seek=60000 conv=notrunc status=none && touch -r stamp t.exe && "
    "rm stamp";
const std::string REGROW = "touch -r t.exe stamp && cp t.exe keep && : > t.exe && "
                           "cat keep > t.exe && rm keep && touch -r stamp t.exe && rm stamp";

INSTANTIATE_TEST_SUITE_P(
    Moments, CliSwitchChange,
    ::testing::Values(
        ChangeCase {"ReplacedWhileSyncing", Offers::everything, "fsync", 2, "mv other t.exe"},
        ChangeCase {"RewrittenWhileSyncing", Offers::everything, "fsync", 2, REWRITE},
        ChangeCase {"RegrownWhileSyncing", Offers::everything, "fsync", 2, REGROW},
        ChangeCase {"AppendedWhileSyncing", Offers::everything, "fsync", 2, "echo x >> t.exe"},
        ChangeCase {"ReplacedBeforeExchange", Offers::everything, "renameat2", 1, "mv other t.exe"},
        ChangeCase {"ReplacedBeforeLink", Offers::no_exchange, "linkat", 1, "mv other t.exe"}),
    CaseName {});

// A target that grows while it is read would keep the pass going: the pass
// reads what was opened, and the last look reports the change.
TEST_F(CliSwitch, ReadsOnlyWhatWasOpened) {
    const fs::path log = dir / "reads.log";
    const std::vector<std::string> trace {"-o", log.string(),
                                          "-e", "trace=pread64",
                                          "-e", "inject=pread64:delay_enter=4000000:when=1"};
    // The -o here comes after start_traced's own and wins.
    RunOptions options;
    options.stdout_file = "/dev/null";
    ChildProcess child = start_traced(trace, options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (work_files(dir.path()).empty()) {
        ASSERT_FALSE(child.has_ended()) << child.wait().err;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::ofstream grow(dir / "t.exe", std::ios::binary | std::ios::app);
        grow << std::string(1024 * 1024, 'g');
    }
    const RunResult run = child.wait();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line("t.exe: changed during the run"));
    EXPECT_EQ(work_files(dir.path()), std::vector<std::string>());
    std::ifstream reads(log);
    std::string call;
    int looked = 0;
    while (std::getline(reads, call)) {
        // pid pread64(fd, "..."..., count, offset) = got
        const std::size_t end = call.rfind(") = ");
        const std::size_t start = call.rfind(", ", end);
        if (call.find("pread64(") == std::string::npos || end == std::string::npos) {
            continue;
        }
        ++looked;
        EXPECT_LT(std::stoull(call.substr(start + 2, end - start - 2)), original.size()) << call;
    }
    EXPECT_GT(looked, 0);
}

struct FailureCase {
    std::string name;
    Offers offers;
    std::string injection; // strace's inject= part
    std::string error;     // the line
    Holds target, backup;  // what the failed run left
    bool ready_left;       // the finished new file stays, for the next run
};

class CliSwitchFailure : public CliSwitch, public ::testing::WithParamInterface<FailureCase> {};

// A call of the switch fails: the line names the file and says truly what
// the names hold, and the next run completes from there.
TEST_P(CliSwitchFailure, SaysWhatTheNamesHold) {
    const FailureCase& c = GetParam();
    std::vector<std::string> trace = injections_for(c.offers);
    trace.insert(trace.end(), {"-e", "inject=" + c.injection});
    const RunResult run = start_traced(trace).wait();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line(c.error));
    EXPECT_EQ(holds("t.exe"), c.target) << describe(holds("t.exe"));
    EXPECT_EQ(holds("t.bak"), c.backup) << describe(holds("t.bak"));
    std::vector<std::string> left = work_files(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left.size(), c.ready_left ? 2u : 0u);
    if (left.size() == 2) {
        // The finished file and the run's record.
        EXPECT_TRUE(left[0].ends_with(".done")) << left[0];
        EXPECT_TRUE(left[1].ends_with(".intent")) << left[1];
    }
    // What the target holds then (a patch where the switch was done, or
    // finished by the next run) is what the backup gets.
    const RunResult next = slotpatch({"t.exe", DEFS});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(holds("t.exe"), PATCH);
    EXPECT_EQ(holds("t.bak"), c.target == ORIGINAL ? ORIGINAL : PATCH);
    EXPECT_EQ(work_files(dir.path()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CliSwitchFailure,
    ::testing::Values(
        FailureCase {"ExchangeFails", Offers::everything, "renameat2:error=EIO",
                     "t.exe: Input/output error", ORIGINAL, OLDER_BACKUP, false},
        // The exchange is undone.
        FailureCase {"BackupRenameAfterExchangeFails", Offers::everything,
                     "rename:error=EIO:when=2", "t.bak: Input/output error", ORIGINAL, OLDER_BACKUP,
                     false},
        FailureCase {"LinkFails", Offers::no_exchange, "linkat:error=EIO",
                     "t.exe: Input/output error", ORIGINAL, OLDER_BACKUP, false},
        FailureCase {"TargetRenameAfterLinkFails", Offers::no_exchange, "rename:error=EIO:when=3",
                     "t.exe: Input/output error (the older t.bak is gone; t.exe holds its "
                     "original content)",
                     ORIGINAL, ORIGINAL, false},
        FailureCase {"SecondRenameFails", Offers::renames_only, "rename:error=EIO:when=3",
                     "t.exe: Input/output error (the older t.bak is gone; t.exe holds its "
                     "original content)",
                     ORIGINAL, NOTHING, false},
        // Nor can the original go back: the next run finishes the switch.
        FailureCase {"SecondRenameAndTheWayBackFail", Offers::renames_only,
                     "rename:error=EIO:when=3..4",
                     "t.bak: Input/output error (t.exe names nothing; t.bak holds its original "
                     "content, and the next run finishes the switch)",
                     NOTHING, ORIGINAL, true},
        FailureCase {"DirectorySyncFails", Offers::everything, "fsync:error=EIO:when=4",
                     "t.exe: Input/output error (t.exe is patched and t.bak holds its original "
                     "content, but that may not survive a power loss)",
                     PATCH, ORIGINAL, false}),
    CaseName {});

struct StrayCase {
    std::string name;
    Offers offers;
    std::string kill;  // the kill that leaves the stray names
    std::string named; // how the name in the line ends
};

class CliSwitchStray : public CliSwitch, public ::testing::WithParamInterface<StrayCase> {};

// A run that cannot lock the directory (nobody may not open it for reading
// here) cannot tell a killed run's names from a live run's: it leaves them
// alone and refuses before its pass, naming the first.
TEST_P(CliSwitchStray, RunWithoutTheLockNamesItAndChangesNothing) {
    const StrayCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running as nobody on root's files needs root";
    }
    std::vector<std::string> trace = injections_for(c.offers);
    const std::string at = c.kill.substr(0, c.kill.find(':')),
                      when = c.kill.substr(c.kill.find(':'));
    trace.insert(trace.end(), {"-e", "inject=" + at + ":error=EIO:signal=KILL" + when});
    ASSERT_EQ(start_traced(trace).wait().status, 128 + SIGKILL);
    std::vector<std::string> strays = work_files(dir.path());
    std::stable_partition(strays.begin(), strays.end(),
                          [&](const std::string& name) { return name.ends_with(c.named); });
    ASSERT_FALSE(strays.empty());
    ASSERT_TRUE(strays.front().ends_with(c.named)) << strays.front();
    fs::permissions(dir.path(), static_cast<fs::perms>(0733));
    const Snapshot before = snapshot(dir.path());
    RunOptions options;
    options.as_nobody = true;
    const RunResult run = slotpatch({"t.exe", DEFS}, options);
    EXPECT_EQ(run.out, "");
    expect_failed_unchanged(run, strays.front() + ": File exists", dir.path(), before);
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, CliSwitchStray,
    ::testing::Values(StrayCase {"NewFile", Offers::everything, "rename:when=1", ".intent"},
                      StrayCase {"ReadyFile", Offers::everything, "renameat2:when=1", ".intent"},
                      StrayCase {"SpareName", Offers::no_exchange, "rename:when=2", ".intent"}),
    CaseName {});

} // namespace

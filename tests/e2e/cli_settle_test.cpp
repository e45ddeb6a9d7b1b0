// What a run does with what it finds under the work names beside its
// target: it finishes or undoes a killed run only on the proof of that
// run's own record, and leaves everything else alone, naming it: another
// target's leftovers, a stranger's file in a shared directory, a file
// under a backup name in another directory. Also the run's other looks
// before it changes anything: a link that leads to its own backup name, a
// writer through a shared map, a look the system fails, a lock held for
// good.
#include "cli_support.h"
#include "strace.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string DEFS = "/opt/defs/settle.defs";
const std::vector<std::size_t> SLOTS = {100, 40000};

// A target of its own for each name, told apart by its length.
std::string original_of(std::size_t which) {
    return with_slots(64 * 1024 + which, SLOTS);
}

class CliSettle : public CliTest {
protected:
    void SetUp() override {
        if (strace_program().empty()) {
            GTEST_SKIP() << "strace is not installed (tests/run installs it)";
        }
    }

    // A run on `target`, killed at the entry of the `when`-th `call`.
    void kill_run(const fs::path& place, const std::string& target, Offers offers,
                  const std::string& call, int when) const {
        std::vector<std::string> trace = injections_for(offers);
        trace.insert(trace.end(), {"-e", "inject=" + call + ":error=EIO:signal=KILL:when=" +
                                             std::to_string(when)});
        RunOptions options;
        options.working_directory = place;
        const RunResult killed =
            start_process(traced(trace, {slotpatch_exe(), target, DEFS}), options).wait();
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    }

    // A run that settles and then fails (its standard output is full), so
    // that what it settled can be seen.
    RunResult settling_run(const fs::path& place, const std::string& target) const {
        RunOptions options;
        options.working_directory = place;
        options.stdout_file = "/dev/full";
        return slotpatch({target, DEFS}, options);
    }
};

// The work names in `place`, and what each holds.
Snapshot work_names_in(const fs::path& place) {
    Snapshot all = snapshot(place);
    std::erase_if(all, [](const auto& entry) { return !is_work_file(entry.first); });
    return all;
}

struct TwinCase {
    std::string name;
    Offers offers;
    std::string call;
    int when;
};

class CliSettleTwins : public CliSettle, public ::testing::WithParamInterface<TwinCase> {};

// Two targets whose names differ only in letter case, on a file system
// that tells them apart: a run on one never touches what a killed run on
// the other left, and that one's next run settles it.
TEST_P(CliSettleTwins, NeverSettleEachOthersLeftovers) {
    const TwinCase& c = GetParam();
    const fs::path place = dir.path();
    write_bytes(place / "tool", original_of(1));
    write_bytes(place / "tool.bak", "tool's older backup");
    write_bytes(place / "TOOL", original_of(2));
    write_bytes(place / "TOOL.bak", "TOOL's older backup");
    kill_run(place, "tool", c.offers, c.call, c.when);
    const Snapshot left = work_names_in(place);
    ASSERT_FALSE(left.empty());
    const Snapshot tool_after_kill = snapshot(place);
    const RunResult other = slotpatch({"TOOL", DEFS});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(same_bytes(read_bytes(place / "TOOL"), patched(original_of(2), SLOTS, DEFS)));
    EXPECT_TRUE(same_bytes(read_bytes(place / "TOOL.bak"), original_of(2)));
    EXPECT_EQ(work_names_in(place), left);
    Snapshot now = snapshot(place);
    Snapshot then = tool_after_kill;
    for (Snapshot* names : {&now, &then}) {
        std::erase_if(*names, [](const auto& entry) { return entry.first.starts_with("TOOL"); });
    }
    EXPECT_EQ(now, then); // tool, tool.bak and tool's leftovers

    const RunResult settling = settling_run(place, "tool");
    EXPECT_EQ(settling.err, line("stdout: No space left on device"));
    EXPECT_TRUE(same_bytes(read_bytes(place / "tool"), patched(original_of(1), SLOTS, DEFS)));
    EXPECT_TRUE(same_bytes(read_bytes(place / "tool.bak"), original_of(1)));
    EXPECT_EQ(work_names_in(place), Snapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Kills, CliSettleTwins,
    ::testing::Values(TwinCase {"AfterTheExchange", Offers::everything, "rename", 2},
                      TwinCase {"BetweenTwoRenames", Offers::renames_only, "rename", 3}),
    CaseName {});

// The digest of an older slotpatch's work names: FNV-1a of the last part,
// ASCII letters folded.
std::string older_stem(const std::string& name) {
    std::uint64_t digest = 14695981039346656037ULL;
    for (char c : name) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char stem[40];
    std::snprintf(stem, sizeof stem, ".slotpatch-%016llx.",
                  static_cast<unsigned long long>(digest));
    return stem;
}

std::string hex_of(std::string_view bytes) {
    std::string hex;
    char pair[3];
    for (const char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string id_line(const char* field, const struct stat& st) {
    char line[96];
    std::snprintf(line, sizeof line, "%s %llx 0 %llx\n", field,
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return line;
}

enum class Plant { older_ready_name, forged_record };

struct PlantCase {
    std::string name;
    Plant plant;
    bool target_there;
    std::string named; // how the name in the line ends
    std::string why;
};

class CliSettlePlant : public CliSettle, public ::testing::WithParamInterface<PlantCase> {};

// In a directory every user may write to (sticky, as /tmp), user nobody
// cannot replace root's tool.bak, but may put a file of its own under a
// work name: a setuid program. A run as root never gives it a name of
// root's: it names it and changes nothing.
TEST_P(CliSettlePlant, StrangersFileIsNeverTakenForALeftover) {
    const PlantCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "planting as nobody needs root";
    }
    const fs::path place = dir / "shared";
    fs::create_directory(place);
    fs::permissions(place, static_cast<fs::perms>(01777));
    if (c.target_there) {
        write_bytes(place / "tool", original_of(1));
    }
    write_bytes(place / "tool.bak", "root's older backup");
    // nobody's setuid program, and its identity.
    RunOptions as_nobody;
    as_nobody.as_nobody = true;
    as_nobody.working_directory = place;
    ASSERT_EQ(
        run_process({"/bin/sh", "-c", "printf '#!/bin/sh\\nid\\n' > p && chmod 4755 p"}, as_nobody)
            .status,
        0);
    const struct stat plant = stat_of(place / "p");
    std::string planted;
    if (c.plant == Plant::older_ready_name) {
        char number[24];
        std::snprintf(number, sizeof number, "%016llx",
                      static_cast<unsigned long long>(plant.st_ino));
        planted = older_stem("tool") + number + ".ready";
    } else {
        // A record in the form a run writes, naming root's target, its
        // backup, and the plant as the finished new file.
        const std::string stem = older_stem("tool"); // "tool" has no capital to fold
        planted = stem + "done";
        const struct stat target = c.target_there ? stat_of(place / "tool") : plant;
        const std::string record = "slotpatch intent 1\ntarget " + hex_of("tool") + "\nbackup " +
                                   hex_of("tool.bak") + "\n" +
                                   id_line("backup-directory", stat_of(place)) +
                                   id_line("original", target) + id_line("made", plant) + "end\n";
        write_bytes(dir / "record", record);
        fs::permissions(dir / "record", static_cast<fs::perms>(0644));
        ASSERT_EQ(run_process({"/bin/sh", "-c", "cat ../record > '" + stem + "intent'"}, as_nobody)
                      .status,
                  0);
    }
    ASSERT_EQ(run_process({"/bin/mv", "p", planted}, as_nobody).status, 0);
    const Snapshot before = snapshot(place);

    RunOptions options;
    options.working_directory = place;
    options.stdout_file = "/dev/full"; // a run that fails after its settle
    const RunResult run = slotpatch({"tool", DEFS}, options);
    std::string named = planted;
    if (c.named == ".intent") {
        named = older_stem("tool") + "intent";
    }
    expect_failed_unchanged(run, named + ": " + c.why, place, before);
    EXPECT_EQ(stat_of(place / "tool.bak").st_uid, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, CliSettlePlant,
    ::testing::Values(PlantCase {"OlderReadyNameBesideTheTarget", Plant::older_ready_name, true,
                                 ".ready", "work name of an older slotpatch, so not touched"},
                      PlantCase {"OlderReadyNameWithoutTheTarget", Plant::older_ready_name, false,
                                 ".ready", "work name of an older slotpatch, so not touched"},
                      PlantCase {"ForgedRecordBesideTheTarget", Plant::forged_record, true,
                                 ".intent",
                                 "not shown to be what a killed run on this target left, so not "
                                 "touched"},
                      PlantCase {"ForgedRecordWithoutTheTarget", Plant::forged_record, false,
                                 ".intent",
                                 "not shown to be what a killed run on this target left, so not "
                                 "touched"}),
    CaseName {});

// A backup in another directory is never replaced: not by a next run that
// finishes a killed one, which leaves the original under its work name
// and says so, nor by the switch of a run that finds a file put there
// after its checks, which is then undone.
TEST_F(CliSettle, BackupInAnotherDirectoryIsNeverReplaced) {
    const fs::path place = dir / "tools.d";
    fs::create_directory(place);
    write_bytes(place / "cmd", original_of(1));
    // After the exchange: the original's move to a backup in another
    // directory is the second renameat2.
    kill_run(dir.path(), "tools.d/cmd", Offers::everything, "renameat2", 2);
    write_bytes(dir / "tools.bak", "the user's own file");
    const Snapshot before = snapshot(dir.path());
    const RunResult refused = slotpatch({"tools.d/cmd", DEFS});
    expect_failed_unchanged(refused, "tools.bak: File exists", dir.path(), before);

    // Once the name is free the next run finishes the switch, and is then
    // refused as any run is whose backup elsewhere is taken.
    fs::remove(dir / "tools.bak");
    const RunResult settling = slotpatch({"tools.d/cmd", DEFS});
    EXPECT_EQ(settling.err, line("tools.bak: File exists"));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tools.bak"), original_of(1)));
    EXPECT_EQ(work_names_in(place), Snapshot());

    // The switch: held before it moves the original to the backup's name
    // (the second renameat2, after the exchange), while a file takes it.
    fs::remove(dir / "tools.bak");
    write_bytes(place / "cmd", original_of(2));
    const Snapshot unchanged = snapshot(dir.path());
    RunOptions options;
    options.working_directory = dir.path();
    ChildProcess held = start_process(traced({"-e", "inject=renameat2:delay_enter=3000000:when=2"},
                                             {slotpatch_exe(), "tools.d/cmd", DEFS}),
                                      options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_bytes(place / "cmd") == original_of(2)) { // until the exchange
        ASSERT_FALSE(held.has_ended()) << held.wait().err;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    write_bytes(dir / "tools.bak", "the user's own file");
    const RunResult run = held.wait();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line("tools.bak: File exists"));
    Snapshot after = snapshot(dir.path());
    after.erase("tools.bak");
    EXPECT_EQ(after, unchanged);
    EXPECT_EQ(read_bytes(dir / "tools.bak"), "the user's own file");
}

// Killed after the exchange, then the patched target renamed (`mv cmd
// cmd2`): the record shows the file under the done name to be the
// original, so a run on the old name puts it under the backup name, moves
// nothing else, and then fails for want of a target.
TEST_F(CliSettle, OriginalOfARenamedTargetGoesToTheBackupName) {
    const fs::path place = dir.path();
    write_bytes(place / "cmd", original_of(1));
    write_bytes(place / "cmd.bak", "older");
    kill_run(place, "cmd", Offers::everything, "rename", 2);
    ASSERT_TRUE(same_bytes(read_bytes(place / "cmd"), patched(original_of(1), SLOTS, DEFS)));
    fs::rename(place / "cmd", place / "cmd2");
    const RunResult run = slotpatch({"cmd", DEFS});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line("cmd: No such file or directory"));
    EXPECT_TRUE(same_bytes(read_bytes(place / "cmd.bak"), original_of(1)));
    EXPECT_TRUE(same_bytes(read_bytes(place / "cmd2"), patched(original_of(1), SLOTS, DEFS)));
    EXPECT_FALSE(fs::exists(place / "cmd"));
    EXPECT_EQ(work_names_in(place), Snapshot());
}

// A symbolic link as target that leads to the file under its own backup
// name, by a relative or an absolute text or through another link: moved
// to the backup name, it would lead to itself and the file would be gone.
TEST_F(CliSettle, LinkThatLeadsToItsOwnBackupIsRefused) {
    const std::string original = original_of(1);
    for (const std::string& text :
         {std::string("q.bak"), (dir / "q.bak").string(), std::string("via")}) {
        SCOPED_TRACE(text);
        fs::remove_all(dir / "q");
        write_bytes(dir / "q.bak", original);
        fs::remove(dir / "via");
        fs::create_symlink("q.bak", dir / "via");
        fs::create_symlink(text, dir / "q");
        const Snapshot before = snapshot(dir.path());
        const RunResult run = slotpatch({"q", DEFS});
        expect_failed_unchanged(run, "q: backup name is the target itself", dir.path(), before);
    }
}

// A writer through a shared map writes without a call the run could see:
// where the run may take a lease (root may), it refuses while any process
// has the file open for writing, and fails when one opens it during the
// run.
TEST_F(CliSettle, WriterThroughASharedMapIsSeen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a lease on any file needs root (CAP_LEASE)";
    }
    const std::string original = original_of(1);
    write_bytes(dir / "t", original);
    write_bytes(dir / "t.bak", "older");
    const fs::path marks = dir / "marks";
    fs::create_directory(marks);
    ChildProcess writer =
        start_process({MAP_WRITER_EXE, (dir / "t").string(), marks.string(), "100", "A"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marks / "mapped")) {
        ASSERT_FALSE(writer.has_ended()) << writer.wait().err;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Snapshot before = snapshot(dir.path());
    const RunResult mapped = slotpatch({"t", DEFS});
    expect_failed_unchanged(mapped, "t: open for writing by another process", dir.path(), before);
    write_bytes(marks / "write", "");
    EXPECT_EQ(writer.wait().status, 0);
    EXPECT_EQ(read_bytes(dir / "t")[100], 'A'); // what a run would have missed
    write_bytes(dir / "t", original);

    // Opened for writing while the run syncs: by a writer that closes the
    // file at once, and by one that still holds it at the last look. Either
    // could write through a map that changes no time: the run fails.
    for (const bool still_open : {false, true}) {
        SCOPED_TRACE(still_open ? "still open" : "closed");
        fs::remove_all(marks);
        fs::create_directory(marks);
        RunOptions options;
        options.working_directory = dir.path();
        options.stdout_file = dir / "notices";
        write_bytes(dir / "notices", "");
        ChildProcess held = start_process(
            traced({"-e", "inject=fsync:delay_enter=2000000:when=2"}, {slotpatch_exe(), "t", DEFS}),
            options);
        while (read_bytes(dir / "notices") != found_lines(SLOTS.size())) {
            ASSERT_FALSE(held.has_ended()) << held.wait().err;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::optional<ChildProcess> holder;
        if (still_open) {
            holder.emplace(start_process(
                {"/bin/sh", "-c", "exec 3>> t && : > marks/open && exec sleep 120"}, options));
            while (!fs::exists(marks / "open")) {
                ASSERT_FALSE(holder->has_ended()) << holder->wait().err;
                ASSERT_LT(std::chrono::steady_clock::now(), give_up);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            EXPECT_EQ(run_process({"/bin/sh", "-c", ": >> t"}, options).status, 0);
        }
        const RunResult run = held.wait();
        holder.reset(); // ends the holder
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, line("t: changed during the run"));
        EXPECT_TRUE(same_bytes(read_bytes(dir / "t"), original));
        EXPECT_EQ(read_bytes(dir / "t.bak"), "older");
        EXPECT_EQ(work_names_in(dir.path()), Snapshot());
    }
}

// A look the system fails gives the system's reason, naming the file the
// user named: the last look at the target (its second to last stat), and
// the first look at its directory, which the user never typed.
TEST_F(CliSettle, FailedLookGivesTheReasonAndTheNameTyped) {
    write_bytes(dir / "t", original_of(1));
    RunOptions options;
    options.working_directory = dir.path();
    const fs::path log = dir.path().parent_path() / (dir.path().filename().string() + ".log");
    ASSERT_EQ(run_process(traced({"-o", log.string(), "-P", "t", "-e", "trace=newfstatat"},
                                 {slotpatch_exe(), "t", DEFS}),
                          options)
                  .status,
              0);
    const std::string calls = read_bytes(log);
    fs::remove(log);
    const auto stats = std::count(calls.begin(), calls.end(), '\n');
    ASSERT_GE(stats, 2);
    for (const auto& [trace, what] :
         {std::pair {std::vector<std::string> {"-P", "t", "-e", "trace=newfstatat", "-e",
                                               "inject=newfstatat:error=EIO:when=" +
                                                   std::to_string(stats - 1)},
                     "the last look"},
          std::pair {std::vector<std::string> {"-P", ".", "-e", "trace=newfstatat,fstat", "-e",
                                               "inject=newfstatat,fstat:error=EIO:when=1"},
                     "the directory"}}) {
        SCOPED_TRACE(what);
        write_bytes(dir / "t", original_of(1));
        write_bytes(dir / "t.bak", "older");
        const Snapshot before = snapshot(dir.path());
        RunResult run = start_process(traced(trace, {slotpatch_exe(), "t", DEFS}), options).wait();
        // strace says first where -P found the name.
        while (run.err.starts_with(strace_program() + ": ")) {
            run.err.erase(0, run.err.find('\n') + 1);
        }
        run.out.clear();
        expect_failed_unchanged(run, "t: Input/output error", dir.path(), before);
    }
}

} // namespace

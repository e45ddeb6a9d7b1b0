// Runs stopped in the middle of their pass, at a moment the test chooses:
// the run's standard output is a FIFO that the test does not read, so the
// run blocks once the pipe is full, with its new file created and partly
// written. Then the test interrupts it, kills it, or changes the target
// under it. (Interrupts and kills at random moments: cli_kill_test.cpp.)
#include "cli_support.h"
#include "strace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string DEFS = "/opt/defs/paused.defs";
constexpr std::size_t SLOT_SPACING = 64;
// Their notices are several times what a pipe holds.
constexpr std::size_t SLOT_COUNT = 20000;

std::vector<std::size_t> many_slots() {
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
        slots.push_back(8 + i * SLOT_SPACING);
    }
    return slots;
}

class CliPausedRun : public CliTest {
protected:
    const fs::path place = dir / "place"; // the target's directory
    const fs::path fifo = dir / "notices";
    const std::vector<std::size_t> slots = many_slots();
    const std::string original = with_slots(8 + (SLOT_COUNT + 1) * SLOT_SPACING, slots);
    const std::string patch = patched(original, slots, DEFS);
    const std::string older = "older backup";
    int reader = -1; // the FIFO's read end, held but not read until resume()
    std::optional<ChildProcess> child;

    void SetUp() override {
        fs::create_directory(place);
        fs::permissions(place, static_cast<fs::perms>(0777));
        write_bytes(place / "tool.exe", original);
        write_bytes(place / "tool.bak", older);
        // An older time, so that any write to the target shows in its time.
        fs::last_write_time(place / "tool.exe",
                            fs::last_write_time(place / "tool.exe") - std::chrono::hours(1));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << std::strerror(errno);
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (reader >= 0) {
            ::close(reader);
        }
    }

    // Starts a run on place/tool.exe and returns once it is blocked in its
    // pass: the pipe is full and its new file stands beside the target.
    void start_paused(RunOptions options = {}) {
        options.stdout_file = fifo;
        options.working_directory = place;
        child.emplace(start_slotpatch({"tool.exe", DEFS}, options));
        const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0) << std::strerror(errno);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int queued = 0;
        // Full: the next block of notices (stdio's buffer) no longer fits.
        while ((::ioctl(reader, FIONREAD, &queued) != 0 || queued + 4096 <= capacity ||
                work_files(place).empty())) {
            ASSERT_FALSE(child->has_ended()) << "the run ended before its pass was full\n"
                                             << child->wait().err;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the run never blocked";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Reads the notices to their end, so that the run can go on, and waits
    // for it. Returns the run with what it printed.
    RunResult resume() {
        const int flags = ::fcntl(reader, F_GETFL);
        ::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
        std::string notices;
        char chunk[65536];
        ssize_t got;
        while ((got = ::read(reader, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
            if (got > 0) {
                notices.append(chunk, static_cast<std::size_t>(got));
            }
        }
        RunResult run = child->wait();
        run.out = notices;
        return run;
    }
};

struct InterruptCase {
    std::string name;
    int signal_number;
    // The same slots in a target large enough to be copied beside the scan
    // where the system copies: the copy's own thread is running then.
    bool large = false;
};

class CliPausedInterrupt : public CliPausedRun,
                           public ::testing::WithParamInterface<InterruptCase> {};

// Interrupted in the middle of its pass, a run removes its new file and
// ends as the signal would have ended it: nothing changed.
TEST_P(CliPausedInterrupt, RemovesNewFileAndChangesNothing) {
    if (GetParam().large) {
        write_bytes(place / "tool.exe", with_slots(24 * 1024 * 1024, slots));
        fs::last_write_time(place / "tool.exe",
                            fs::last_write_time(place / "tool.exe") - std::chrono::hours(1));
    }
    const Snapshot before = snapshot(place);
    start_paused();
    EXPECT_EQ(work_files(place).size(), 2u); // the new file and the run's record
    child->send_signal(GetParam().signal_number);
    const RunResult run = resume();
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 128 + GetParam().signal_number) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(place), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliPausedInterrupt,
                         ::testing::Values(InterruptCase {"SIGINT", SIGINT},
                                           InterruptCase {"SIGTERM", SIGTERM},
                                           InterruptCase {"SIGHUP", SIGHUP},
                                           InterruptCase {"SIGINTLargeTarget", SIGINT, true},
                                           InterruptCase {"SIGTERMLargeTarget", SIGTERM, true}),
                         CaseName {});

// Killed outright, a run leaves its new file; target and backup are as
// they were. The next run removes it and completes.
TEST_F(CliPausedRun, KilledRunsLeftoverIsRemovedByTheNextRun) {
    start_paused();
    const std::vector<std::string> leftover = work_files(place);
    child->kill_now();
    EXPECT_EQ(resume().status, 128 + SIGKILL);
    EXPECT_EQ(work_files(place), leftover);
    EXPECT_EQ(compare_file(place / "tool.exe", original), FileMatch::same);
    EXPECT_EQ(compare_file(place / "tool.bak", older), FileMatch::same);

    RunOptions options;
    options.working_directory = place;
    const RunResult next = slotpatch({"tool.exe", DEFS}, options);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.out, found_lines(SLOT_COUNT));
    EXPECT_EQ(compare_file(place / "tool.exe", patch), FileMatch::same);
    EXPECT_EQ(compare_file(place / "tool.bak", original), FileMatch::same);
    EXPECT_EQ(work_files(place), std::vector<std::string>());
}

// A run stopped in its pass (SIGSTOP, Ctrl-Z, a debugger) cannot let go of
// a lease that a writer breaks, and the system would make the writer wait
// its lease-break-time (45 s) for it: so the run holds no lease in its
// pass. A writer who opens without waiting (truncate does) is not refused;
// continued, the run sees the writer and changes nothing.
TEST_F(CliPausedRun, StoppedRunKeepsNoWriterWaiting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a lease on any file needs root (CAP_LEASE)";
    }
    start_paused();
    child->send_signal(SIGSTOP);
    RunOptions options;
    options.working_directory = place;
    const RunResult opened = run_process({"/usr/bin/truncate", "-s", "+0", "tool.exe"}, options);
    child->send_signal(SIGCONT);
    EXPECT_EQ(opened.status, 0) << opened.err;
    Snapshot after = snapshot(place);
    for (const std::string& name : work_files(place)) {
        after.erase(name); // the run's own, which must go
    }
    RunResult run = resume();
    run.out.clear();
    expect_failed_unchanged(run, "tool.exe: changed during the run", place, after);
}

// A run that cannot lock the directory (nobody may not open it for
// reading here) cannot tell a killed run's file from a live run's, so it
// leaves it alone, and its own exclusive create names it.
TEST_F(CliPausedRun, RunWithoutTheLockLeavesTheLeftoverAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running as nobody on root's files needs root";
    }
    start_paused();
    child->kill_now();
    resume();
    std::vector<std::string> leftover = work_files(place);
    ASSERT_EQ(leftover.size(), 2u);
    // The record is the first name a run looks for.
    std::partition(leftover.begin(), leftover.end(),
                   [](const std::string& name) { return name.ends_with(".intent"); });
    ASSERT_TRUE(leftover.front().ends_with(".intent")) << leftover.front();
    fs::permissions(place, static_cast<fs::perms>(0733));
    const Snapshot before = snapshot(place);
    RunOptions options;
    options.working_directory = place;
    options.as_nobody = true;
    const RunResult run = slotpatch({"tool.exe", DEFS}, options);
    EXPECT_EQ(run.out, "");
    expect_failed_unchanged(run, leftover.front() + ": File exists", place, before);
}

// The process that runs `program` in `directory` (the run under strace),
// or 0 while there is none.
pid_t running_in(const fs::path& program, const fs::path& directory) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        std::error_code gone;
        if (fs::read_symlink(entry.path() / "exe", gone) == program &&
            fs::read_symlink(entry.path() / "cwd", gone) == directory) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return 0;
}

// The signals a live task blocks (SigBlk in its status), or nullopt once it
// has ended: an ending task (zombie or dead) shows no mask, and takes no
// signal.
std::optional<unsigned long long> blocked_by(const fs::path& task) {
    std::ifstream status(task / "status");
    for (std::string text; std::getline(status, text);) {
        if (text.starts_with("State:") &&
            (text.find('Z') != std::string::npos || text.find('X') != std::string::npos)) {
            return std::nullopt;
        }
        if (text.starts_with("SigBlk:")) {
            return std::stoull(text.substr(7), nullptr, 16);
        }
    }
    return std::nullopt;
}

struct ThreadCase {
    std::string name;
    std::size_t size; // a small target streams with the writer's thread; a large one is
                      // copied beside the scan in chunks where the system copies
};

class CliPassThreads : public CliTest, public ::testing::WithParamInterface<ThreadCase> {};

// Every thread a pass starts holds the interrupts, so that only the run's
// own thread takes one, between steps it may break off. Seen from outside,
// whatever the threads are: the run is slowed inside its pass (every read,
// write and copy waits at its entry), and every task of the process but the
// first must block SIGINT, SIGTERM and SIGHUP.
TEST_P(CliPassThreads, HoldTheInterrupts) {
    if (strace_program().empty()) {
        GTEST_SKIP() << "strace is not installed (tests/run installs it)";
    }
    const std::vector<std::size_t> slots = {1000, GetParam().size / 2, GetParam().size - 1000};
    write_bytes(dir / "tool", with_slots(GetParam().size, slots));
    RunOptions options;
    options.working_directory = dir.path();
    std::vector<std::string> trace;
    for (const char* call : {"pread64", "pwrite64", "copy_file_range", "write"}) {
        trace.insert(trace.end(), {"-e", std::string("inject=") + call + ":delay_enter=20000"});
    }
    ChildProcess traced_run =
        start_process(traced(trace, {slotpatch_exe(), "tool", DEFS}), options);
    constexpr unsigned long long INTERRUPTS =
        1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1);
    const fs::path program = fs::canonical(slotpatch_exe());
    std::set<std::string> threads_seen;
    std::set<std::string> open_to_interrupts;
    pid_t run = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!traced_run.has_ended()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        if (run == 0) {
            run = running_in(program, fs::canonical(dir.path()));
            continue;
        }
        std::error_code gone;
        for (const auto& task :
             fs::directory_iterator(fs::path("/proc") / std::to_string(run) / "task", gone)) {
            const std::string tid = task.path().filename().string();
            const std::optional<unsigned long long> blocked = blocked_by(task.path());
            if (tid == std::to_string(run) || !blocked) {
                continue;
            }
            threads_seen.insert(tid);
            if ((*blocked & INTERRUPTS) != INTERRUPTS) {
                open_to_interrupts.insert(tid);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const RunResult done = traced_run.wait();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, found_lines(slots.size()));
    EXPECT_FALSE(threads_seen.empty()) << "the pass started no thread";
    EXPECT_EQ(open_to_interrupts, std::set<std::string>())
        << "of " << threads_seen.size() << " threads, these take interrupts";
}

INSTANTIATE_TEST_SUITE_P(Passes, CliPassThreads,
                         ::testing::Values(ThreadCase {"Streamed", 4 * 1024 * 1024},
                                           ThreadCase {"CopiedBesideTheScan", 24 * 1024 * 1024}),
                         CaseName {});

struct ChangeCase {
    std::string name;
    void (*change)(const fs::path& target);
};

class CliChangedDuringRun : public CliPausedRun,
                            public ::testing::WithParamInterface<ChangeCase> {};

// Another program changes the target while the run reads it: the run must
// not put a mix of old and new bytes in place, nor take the changed file
// for the previous content.
TEST_P(CliChangedDuringRun, FailsAndChangesNothingMore) {
    const fs::path target = place / "tool.exe";
    start_paused();
    GetParam().change(target);
    Snapshot changed = snapshot(place);
    for (const std::string& name : work_files(place)) {
        changed.erase(name); // the run's own, which must go
    }
    RunResult run = resume();
    EXPECT_FALSE(run.out.empty()); // it was in its pass
    run.out.clear();
    expect_failed_unchanged(run, "tool.exe: changed during the run", place, changed);
    EXPECT_EQ(compare_file(place / "tool.bak", "older backup"), FileMatch::same);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CliChangedDuringRun,
    ::testing::Values(ChangeCase {"Truncated",
                                  [](const fs::path& target) {
                                      fs::resize_file(target, fs::file_size(target) / 2);
                                  }},
                      ChangeCase {"RewrittenInPlace",
                                  [](const fs::path& target) {
                                      // Same size, one byte different, far behind the run.
                                      std::fstream file(target, std::ios::in | std::ios::out |
                                                                    std::ios::binary);
                                      file.seekp(-3, std::ios::end);
                                      file.put('!');
                                      ASSERT_TRUE(file.flush());
                                  }},
                      ChangeCase {"ReplacedByAnotherFile",
                                  [](const fs::path& target) {
                                      write_bytes(target.parent_path() / "other",
                                                  "another program's file");
                                      fs::rename(target.parent_path() / "other", target);
                                  }}),
    CaseName {});

} // namespace

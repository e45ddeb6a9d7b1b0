// Runs ended by a signal at any moment. Killed outright (kill -9; for the
// tool, power loss), a run cannot clean up, but the names never hold less
// than a whole file: the target the complete original or the complete
// patch, the backup the older backup or the original; and the next run
// removes what the killed one left and completes. Interrupted (SIGINT,
// SIGTERM, SIGHUP), a run either changed nothing and left nothing behind,
// or had completed.
#include "cli_support.h"
#include "scoped_mounts.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::string DEFS = "/opt/defs/after-kill.defs";
const std::string OLDER = "older backup";

// Large enough that a run lasts tens of milliseconds, so that a signal lands
// anywhere in it; a slot every 64 KiB.
constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t TARGET_SIZE = (SANITIZED_BUILD ? 16 : 48) * MIB;
constexpr std::size_t SLOT_SPACING = 64 * 1024;

// What a run ended by a signal left under the two names.
enum State {
    UNCHANGED,  // target the original, backup the older backup
    MID_SWITCH, // target the original, backup the original too
    COMPLETE,   // target the patch, backup the original
    BROKEN,     // anything else: a partial file, a missing one, ...
    STATE_COUNT
};

const char* const STATE_NAMES[] = {"unchanged", "mid_switch", "complete", "broken"};

State classify(const fs::path& target, const fs::path& backup, const std::string& original,
               const std::string& patch) {
    const bool backup_older = compare_file(backup, OLDER) == FileMatch::same;
    const bool backup_original = !backup_older && compare_file(backup, original) == FileMatch::same;
    if (compare_file(target, original) == FileMatch::same) {
        return backup_older ? UNCHANGED : backup_original ? MID_SWITCH : BROKEN;
    }
    if (compare_file(target, patch) == FileMatch::same) {
        return backup_original ? COMPLETE : BROKEN;
    }
    return BROKEN;
}

struct SignalCase {
    std::string name;
    int signal_number;
    int rounds;
};

class CliSignal : public CliTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CliSignal, NamesHoldWholeFilesAtEveryMoment) {
    const int signal_number = GetParam().signal_number;
    const int rounds = GetParam().rounds / (SANITIZED_BUILD ? 2 : 1);
    const bool catchable = signal_number != SIGKILL;
    // Hundreds of large files are written and read back: on a tmpfs where
    // one can be mounted, so that the disk is not worn and its write-back
    // does not stretch the rounds.
    const fs::path place = dir / "place";
    fs::create_directory(place);
    ScopedMounts mounts;
    const std::string no_tmpfs = mounts.tmpfs(place, "size=256m");
    if (!no_tmpfs.empty()) {
        std::cout << "no tmpfs (" << no_tmpfs << "), files in the temporary directory\n";
    }

    std::vector<std::size_t> slots;
    for (std::size_t at = 1000; at + 1000 < TARGET_SIZE; at += SLOT_SPACING) {
        slots.push_back(at);
    }
    const std::string original = with_slots(TARGET_SIZE, slots);
    const std::string patch = patched(original, slots, DEFS);
    const fs::path target = place / "tool.exe";
    const fs::path backup = place / "tool.bak";
    const auto restore = [&] {
        write_bytes(backup, OLDER);
        write_bytes(target, original);
        for (const std::string& name : work_files(place)) {
            fs::remove(place / name);
        }
    };
    RunOptions options;
    options.working_directory = place;

    // One run, not signalled, gives the time span the signals are spread
    // over; the middle of three, so that one slow start does not stretch it.
    std::array<Clock::duration, 3> spans {};
    for (auto& span : spans) {
        restore();
        const auto start = Clock::now();
        const RunResult run = start_slotpatch({"tool.exe", DEFS}, options).wait();
        span = Clock::now() - start;
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.out, found_lines(slots.size()));
        ASSERT_EQ(classify(target, backup, original, patch), COMPLETE);
    }
    std::sort(spans.begin(), spans.end());
    const std::chrono::duration<double> run_time = spans[1];
    // The delays reach a quarter beyond the run time, so that the last
    // rounds see runs that had just finished.
    const auto step = run_time / (rounds * 0.8);

    std::array<long long, STATE_COUNT> seen {};
    long long signalled = 0;
    long long left_files = 0;
    for (int round = 0; round < rounds; ++round) {
        restore();
        const auto delay = step * round;
        ChildProcess child = start_slotpatch({"tool.exe", DEFS}, options);
        std::this_thread::sleep_for(delay);
        child.send_signal(signal_number);
        const RunResult run = child.wait();
        const State state = classify(target, backup, original, patch);
        const bool left = !work_files(place).empty();
        ++seen[state];
        left_files += left ? 1 : 0;
        // Only for a failure message: it reads both files again.
        const auto where = [&] {
            std::ostringstream text;
            text << "round " << round << ", signalled after " << delay.count() * 1000
                 << " ms, status " << run.status << ", " << STATE_NAMES[state] << ": target "
                 << compare_file(target, patch) << " (patch), backup "
                 << compare_file(backup, original) << " (original)\n"
                 << run.err;
            return text.str();
        };
        ASSERT_NE(state, BROKEN) << where();
        ASSERT_FALSE(run.timed_out) << where();
        if (run.status == 0) {
            // It finished before the signal came.
            ASSERT_EQ(state, COMPLETE) << where();
            ASSERT_EQ(run.out, found_lines(slots.size())) << where();
            ASSERT_FALSE(left) << where();
            continue;
        }
        ASSERT_EQ(run.status, 128 + signal_number) << where();
        ++signalled;
        if (catchable) {
            // Cleaned up: nothing changed, or the switch it was in was done.
            ASSERT_FALSE(left) << where();
            ASSERT_NE(state, MID_SWITCH) << where();
            ASSERT_EQ(run.err, "") << where();
            continue;
        }
        // The next run removes what this one left and completes.
        const RunResult next = start_slotpatch({"tool.exe", DEFS}, options).wait();
        ASSERT_EQ(next.status, 0) << where() << "\nnext run: " << next.err;
        ASSERT_EQ(compare_file(target, patch), FileMatch::same) << where();
        ASSERT_EQ(work_files(place), std::vector<std::string>()) << where();
    }

    report_figures(
        GetParam().name + " of a run on a " + std::to_string(TARGET_SIZE / MIB) + " MiB target",
        {{"run_time_us", std::chrono::duration_cast<std::chrono::microseconds>(run_time).count()},
         {"rounds", rounds},
         {"signalled", signalled},
         {"finished_first", rounds - signalled},
         {"unchanged", seen[UNCHANGED]},
         {"mid_switch", seen[MID_SWITCH]},
         {"complete", seen[COMPLETE]},
         {"left_files", left_files}});
    // Timing decides which states a round meets; an unseen one is worth a
    // note, never a failure.
    if (seen[UNCHANGED] == 0) {
        std::cout << "note: no round ended a run before its switch\n";
    }
}

// Two interrupts back to back, as `kill -TERM $p $p` sends them (and
// `timeout`, to the child and then to its group), while the run writes a
// new file of a GiB: the second meets the handler still at work on the
// first, on whichever thread it lands, and the run still ends by the first
// with its work names removed. Removing so large a file takes a while,
// which is when a second signal used to end the run before it.
TEST_F(CliTest, TwoInterruptsAtOnceLeaveNoWorkName) {
    constexpr int ROUNDS = SANITIZED_BUILD ? 20 : 40;
    constexpr std::uintmax_t ZEROS = std::uintmax_t {1} << 30;
    const fs::path place = dir / "place";
    fs::create_directory(place);
    ScopedMounts mounts;
    const std::string no_tmpfs = mounts.tmpfs(place, "size=2560m");
    if (!no_tmpfs.empty()) {
        std::cout << "no tmpfs (" << no_tmpfs << "), files in the temporary directory\n";
    }
    // The sample target with a GiB of zeros after it, as data, not a hole.
    const fs::path target = place / "big";
    fs::copy_file(sample_target_exe(), target);
    {
        std::ofstream out(target, std::ios::binary | std::ios::app);
        const std::string zeros(MIB, '\0');
        for (std::uintmax_t written = 0; written < ZEROS; written += MIB) {
            out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        ASSERT_TRUE(out.flush());
    }
    const std::uintmax_t size = fs::file_size(target);
    RunOptions options;
    options.working_directory = place;
    int interrupted = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        ChildProcess child = start_slotpatch({"big", DEFS}, options);
        // Well inside the pass: the new file holds a tenth of the target.
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (!child.has_ended() && Clock::now() < give_up) {
            const std::vector<std::string> names = work_files(place);
            const auto part = std::find_if(names.begin(), names.end(), [](const std::string& n) {
                return n.ends_with(".part");
            });
            struct stat info {};
            if (part != names.end() && ::stat((place / *part).c_str(), &info) == 0 &&
                static_cast<std::uintmax_t>(info.st_blocks) * 512 >= size / 10) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        child.send_signal(SIGTERM);
        child.send_signal(SIGTERM);
        const RunResult run = child.wait();
        if (run.status == 0) {
            // Done before the signals: the original goes back for the next round.
            fs::rename(place / "big.bak", target);
            continue;
        }
        ++interrupted;
        ASSERT_EQ(run.status, 128 + SIGTERM) << "round " << round << ": " << run.err;
        ASSERT_EQ(run.err, "") << "round " << round;
        ASSERT_EQ(work_files(place), std::vector<std::string>()) << "round " << round;
        ASSERT_FALSE(fs::exists(place / "big.bak")) << "round " << round;
        ASSERT_EQ(fs::file_size(target), size) << "round " << round;
    }
    report_figures("two interrupts at once, a run on a 1 GiB target",
                   {{"rounds", ROUNDS}, {"interrupted", interrupted}});
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignal,
                         ::testing::Values(SignalCase {"SIGKILL", SIGKILL, 150},
                                           SignalCase {"SIGINT", SIGINT, 60},
                                           SignalCase {"SIGTERM", SIGTERM, 60},
                                           SignalCase {"SIGHUP", SIGHUP, 60}),
                         CaseName {});

} // namespace

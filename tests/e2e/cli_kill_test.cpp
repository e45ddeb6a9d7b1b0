// A run killed at any moment (kill -9; for the tool, power loss) cannot
// undo itself, but it must never lose the target's content: at every moment
// of a run the previous bytes are whole under the target name or under the
// backup name, and whatever stands under the target name besides is a
// strict prefix of the new content.
#include "cli_support.h"
#include "scoped_mounts.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const std::string DEFS = "/opt/defs/after-kill.defs";

// Large enough that a run lasts tens of milliseconds, so that a kill lands
// anywhere in it; a slot every 64 KiB, so that a partial file holds some.
constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t TARGET_SIZE = (SANITIZED_BUILD ? 16 : 48) * MIB;
constexpr std::size_t SLOT_SPACING = 64 * 1024;
constexpr int ROUNDS = SANITIZED_BUILD ? 100 : 150;
constexpr int KILLED_BY_SIGKILL = 128 + 9;

// What a killed run left on disk, in the order a run passes through them.
enum State {
    BEFORE_RENAME, // target as it was, no backup
    RENAMED,       // no target, backup holds the previous bytes
    PARTIAL,       // target a strict prefix of the new bytes, backup the previous ones
    COMPLETE,      // target the new bytes, backup the previous ones
    CONTENT_LOST,  // anything else
    STATE_COUNT
};

State classify(const fs::path& target, const fs::path& backup, const std::string& original,
               const std::string& patch) {
    const FileMatch kept = compare_file(backup, original);
    if (kept == FileMatch::missing) {
        return compare_file(target, original) == FileMatch::same ? BEFORE_RENAME : CONTENT_LOST;
    }
    if (kept != FileMatch::same) {
        return CONTENT_LOST;
    }
    switch (compare_file(target, patch)) {
    case FileMatch::missing:
        return RENAMED;
    case FileMatch::prefix:
        return PARTIAL;
    case FileMatch::same:
        return COMPLETE;
    case FileMatch::other:
        break;
    }
    return CONTENT_LOST;
}

class CliKill : public CliTest {};

TEST_F(CliKill, TargetOrBackupHoldsPreviousContentAtEveryMoment) {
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
        fs::remove(backup);
        write_bytes(target, original);
    };
    RunOptions options;
    options.working_directory = place;

    // One run, unkilled, gives the time span the kills are spread over; the
    // middle of three, so that one slow start does not stretch it.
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
    const auto step = run_time / (ROUNDS * 0.8);

    std::array<long long, STATE_COUNT> seen {};
    long long killed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        restore();
        const auto delay = step * round;
        ChildProcess child = start_slotpatch({"tool.exe", DEFS}, options);
        std::this_thread::sleep_for(delay);
        child.kill_now();
        const RunResult run = child.wait();
        const State state = classify(target, backup, original, patch);
        ++seen[state];
        // Only for a failure message: it reads both files again.
        const auto where = [&] {
            std::ostringstream text;
            text << "round " << round << ", killed after " << delay.count() * 1000 << " ms, status "
                 << run.status << ": target " << compare_file(target, patch)
                 << " (new content), backup " << compare_file(backup, original)
                 << " (previous content)";
            return text.str();
        };
        ASSERT_NE(state, CONTENT_LOST) << where();
        ASSERT_FALSE(run.timed_out) << where();
        if (run.status == 0) {
            // It finished before the signal came.
            ASSERT_EQ(state, COMPLETE) << where();
            ASSERT_EQ(run.out, found_lines(slots.size())) << where();
        } else {
            ASSERT_EQ(run.status, KILLED_BY_SIGKILL) << where() << "\n" << run.err;
            ++killed;
        }
    }

    report_figures(
        "kills of a run on a " + std::to_string(TARGET_SIZE / MIB) + " MiB target",
        {{"run_time_us", std::chrono::duration_cast<std::chrono::microseconds>(run_time).count()},
         {"rounds", ROUNDS},
         {"killed", killed},
         {"finished_before_kill", ROUNDS - killed},
         {"before_rename", seen[BEFORE_RENAME]},
         {"renamed_no_target", seen[RENAMED]},
         {"partial_target", seen[PARTIAL]},
         {"complete", seen[COMPLETE]}});
    // Timing decides which states a round meets; an unseen one is worth a
    // note, never a failure.
    if (seen[BEFORE_RENAME] == 0) {
        std::cout << "note: no round killed a run before its rename\n";
    }
    if (seen[PARTIAL] + seen[COMPLETE] == 0) {
        std::cout << "note: no round got as far as writing the new target\n";
    }
}

} // namespace

// Runs started together. On one target they take turns (the lock on the
// directory), so the files end as the runs could have left them one after
// the other: each run either completed as if alone or failed, with one line
// on standard error, without changing anything. Runs on different targets
// in one directory only wait for each other. (A run that starts while the
// lock is held: cli_concurrency_lock_test.cpp.)
#include "cli_support.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

namespace {

constexpr std::size_t TARGET_SIZE = 4 * 1024 * 1024; // a run lasts long enough to overlap
constexpr std::size_t SLOT_SPACING = 64 * 1024;
constexpr int ROUND_DIVISOR = (SANITIZED_BUILD ? 2 : 1) * (ON_WINDOWS ? 5 : 1);

std::vector<std::size_t> spaced_slots() {
    std::vector<std::size_t> slots;
    for (std::size_t at = 1000; at + 1000 < TARGET_SIZE; at += SLOT_SPACING) {
        slots.push_back(at);
    }
    return slots;
}

// The path run `run` of round `round` writes. All have one length, so that
// patching a target another run has patched gives the same bytes as
// patching the original: the later path covers the earlier one exactly.
std::string path_of(int round, int run) {
    char path[64];
    std::snprintf(path, sizeof path, "/opt/defs/round-%04d/run-%d.defs", round, run);
    return path;
}

// Which of `contents` the file holds: its index, -1 when there is no file,
// -2 for anything else.
int held(const fs::path& file, const std::vector<std::string>& contents) {
    for (std::size_t i = 0; i < contents.size(); ++i) {
        switch (compare_file(file, contents[i])) {
        case FileMatch::same:
            return static_cast<int>(i);
        case FileMatch::missing:
            return -1;
        case FileMatch::prefix:
        case FileMatch::other:
            break;
        }
    }
    return -2;
}

// The text of `text` when it is one line, or nothing.
std::optional<std::string> one_line(const std::string& text) {
    if (text.size() < LINE_END.size() || text.find('\n') != text.size() - 1 ||
        !text.ends_with(LINE_END)) {
        return std::nullopt;
    }
    return text.substr(0, text.size() - LINE_END.size());
}

struct SameTargetCase {
    std::string name;
    int runs;
    int rounds;
};

class CliConcurrentSameTarget : public CliTest,
                                public ::testing::WithParamInterface<SameTargetCase> {};

TEST_P(CliConcurrentSameTarget, EndsAsRunsOneAfterAnother) {
    const int runs = GetParam().runs;
    const int rounds = GetParam().rounds / ROUND_DIVISOR;
    const std::vector<std::size_t> slots = spaced_slots();
    const std::string original = with_slots(TARGET_SIZE, slots);
    const fs::path target = dir / "tool.exe";
    const fs::path backup = dir / "tool.bak";

    std::vector<long long> rounds_with_completed(static_cast<std::size_t>(runs) + 1);
    std::map<std::string, long long> errors;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(backup);
        write_bytes(target, original);
        // contents[0] is the original, contents[i] what run i writes.
        std::vector<std::string> contents {original};
        std::vector<ChildProcess> children;
        for (int run = 1; run <= runs; ++run) {
            contents.push_back(patched(original, slots, path_of(round, run)));
        }
        for (int run = 1; run <= runs; ++run) {
            children.push_back(start_slotpatch({"tool.exe", path_of(round, run)}));
        }

        std::vector<int> completed;
        std::ostringstream story;
        story << "round " << round << ":";
        for (int run = 1; run <= runs; ++run) {
            const RunResult result = children[static_cast<std::size_t>(run - 1)].wait();
            story << " run " << run << " status " << result.status << " " << result.err;
            ASSERT_FALSE(result.timed_out) << story.str();
            if (result.status == 0) {
                completed.push_back(run);
                ASSERT_EQ(result.out, found_lines(slots.size())) << story.str();
                ASSERT_EQ(result.err, "") << story.str();
            } else {
                ASSERT_EQ(result.status, 1) << story.str();
                ASSERT_EQ(result.out, "") << story.str();
                const std::optional<std::string> error = one_line(result.err);
                ASSERT_TRUE(error) << story.str();
                ++errors[*error];
            }
        }

        // The last run to complete left its patch under the target name,
        // the one before it its patch (or the first the original) as backup.
        const int now = held(target, contents);
        const int kept = held(backup, contents);
        story << "; target holds " << now << ", backup " << kept
              << " (0 original, i run i, -1 none, -2 other bytes)";
        const auto is_completed = [&](int run) {
            return std::find(completed.begin(), completed.end(), run) != completed.end();
        };
        if (completed.empty()) {
            ASSERT_TRUE(now == 0 && kept == -1) << story.str();
        } else if (completed.size() == 1) {
            ASSERT_TRUE(now == completed.front() && kept == 0) << story.str();
        } else {
            ASSERT_TRUE(is_completed(now) && is_completed(kept) && now != kept) << story.str();
        }
        ++rounds_with_completed[completed.size()];
    }

    std::vector<std::pair<std::string, long long>> figures {{"rounds", rounds}};
    for (std::size_t count = 0; count < rounds_with_completed.size(); ++count) {
        figures.emplace_back("rounds_with_" + std::to_string(count) + "_completed",
                             rounds_with_completed[count]);
    }
    report_figures(std::to_string(runs) + " runs started together on one target", figures);
    for (const auto& [error, count] : errors) {
        std::cout << "  failed " << count << " times with: " << error << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, CliConcurrentSameTarget,
                         ::testing::Values(SameTargetCase {"Two", 2, 200},
                                           SameTargetCase {"Three", 3, 100}),
                         CaseName {});

class CliConcurrentOtherTargets : public CliTest {};

TEST_F(CliConcurrentOtherTargets, InOneDirectoryBothComplete) {
    const int rounds = 30 / ROUND_DIVISOR;
    const std::vector<std::size_t> slots = spaced_slots();
    const std::string original = with_slots(TARGET_SIZE, slots);
    const std::vector<std::string> names {"first", "second"};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<ChildProcess> children;
        for (const std::string& name : names) {
            fs::remove(dir / (name + ".bak"));
            write_bytes(dir / (name + ".exe"), original);
        }
        for (const std::string& name : names) {
            children.push_back(start_slotpatch({name + ".exe", "/opt/defs/" + name + ".defs"}));
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const RunResult run = children[i].wait();
            ASSERT_EQ(run.status, 0) << names[i] << ": " << run.err;
            ASSERT_EQ(run.out, found_lines(slots.size()));
            const std::string patch = patched(original, slots, "/opt/defs/" + names[i] + ".defs");
            ASSERT_EQ(compare_file(dir / (names[i] + ".exe"), patch), FileMatch::same) << names[i];
            ASSERT_EQ(compare_file(dir / (names[i] + ".bak"), original), FileMatch::same)
                << names[i];
        }
    }
    report_figures("2 runs started together on other targets in one directory",
                   {{"rounds", rounds}, {"rounds_with_2_completed", rounds}});
}

} // namespace

// Runs started together. On one target they take turns (the lock on the
// directory), so the files end as the runs could have left them one after
// the other: each run either completed as if alone or failed, with one line
// on standard error, without changing anything. Runs on different targets
// in one directory only wait for each other.
#include "cli_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t TARGET_SIZE = 4 * 1024 * 1024; // a run lasts long enough to overlap
constexpr std::size_t SLOT_SPACING = 64 * 1024;
constexpr int ROUND_DIVISOR = SANITIZED_BUILD ? 2 : 1;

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

bool one_line(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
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
                ASSERT_TRUE(one_line(result.err)) << story.str();
                ++errors[result.err.substr(0, result.err.size() - 1)];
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

// The lock a run takes on its directory, taken by the test itself to play
// the part of a run that is under way.
class DirectoryLock {
public:
    explicit DirectoryLock(const fs::path& directory)
        : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~DirectoryLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool lock() {
        return fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    void unlock() {
        ::flock(fd_, LOCK_UN);
    }

private:
    int fd_;
};

// True when /proc/locks shows a process waiting for a flock on the file
// with inode number `inode`.
bool flock_waiter_on(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string inode_field = ":" + std::to_string(inode) + " ";
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(inode_field) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class CliConcurrentLock : public CliTest {};

// A run that starts while another has moved the target to its backup name
// and not yet created the new one must wait for that run and then patch
// what it left, as if started after it.
TEST_F(CliConcurrentLock, RunStartedWhileTargetIsMovedAsideWaitsForIt) {
    struct stat directory {};
    if (::stat(dir.path().c_str(), &directory) != 0 || !std::ifstream("/proc/locks")) {
        GTEST_SKIP() << "no /proc/locks to see the run wait";
    }
    const std::vector<std::size_t> slots = {100, 3000};
    const std::string original = with_slots(5000, slots);
    const std::string earlier = patched(original, slots, "/opt/defs/earlier.defs");
    const std::string later = patched(original, slots, "/opt/defs/later-1.defs");
    write_bytes(dir / "tool.exe", original);

    DirectoryLock run_under_way(dir.path());
    ASSERT_TRUE(run_under_way.lock());
    fs::rename(dir / "tool.exe", dir / "tool.bak");
    ChildProcess child = start_slotpatch({"tool.exe", "/opt/defs/later-1.defs"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!child.has_ended() && !flock_waiter_on(directory.st_ino) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The run under way completes.
    write_bytes(dir / "tool.exe", earlier);
    run_under_way.unlock();

    const RunResult run = child.wait();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, found_lines(slots.size()));
    EXPECT_EQ(compare_file(dir / "tool.exe", later), FileMatch::same);
    EXPECT_EQ(compare_file(dir / "tool.bak", earlier), FileMatch::same);
}

} // namespace

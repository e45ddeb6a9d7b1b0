// A run that starts while another holds the lock on the directory, played
// here by the test itself taking the run's flock: it must wait, then patch
// what the other left. Linux: /proc/locks shows when the run waits.
#include "cli_support.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    std::string inode_field = ":";
    inode_field += std::to_string(inode) + " ";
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

// X/l.d leads to Y and Y/m.d to X: a run on X/l.d/t works in Y with its
// backup in X, one on Y/m.d/u in X with its backup in Y. Locks taken in an
// order read from the names would have each wait for the other for ever.
TEST_F(CliConcurrentLock, RunsOnCrossLinkedDirectoriesBothComplete) {
    fs::create_directories(dir / "X");
    fs::create_directories(dir / "Y");
    fs::create_directory_symlink("../Y", dir / "X" / "l.d");
    fs::create_directory_symlink("../X", dir / "Y" / "m.d");
    const std::vector<std::size_t> slots = {100, 300000};
    const std::string original = with_slots(4 * 1024 * 1024, slots);
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    const int rounds = SANITIZED_BUILD ? 10 : 30;
    for (int round = 0; round < rounds; ++round) {
        write_bytes(dir / "Y" / "t", original);
        write_bytes(dir / "X" / "u", original);
        // A backup outside its target's directory is never replaced.
        fs::remove(dir / "X" / "l.bak");
        fs::remove(dir / "Y" / "m.bak");
        ChildProcess first = start_slotpatch({"X/l.d/t", "/opt/first.defs"}, options);
        ChildProcess second = start_slotpatch({"Y/m.d/u", "/opt/other.defs"}, options);
        const RunResult one = first.wait();
        const RunResult two = second.wait();
        ASSERT_FALSE(one.timed_out || two.timed_out) << "round " << round << ": the runs hung";
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(two.status, 0) << two.err;
        ASSERT_EQ(compare_file(dir / "X" / "l.bak", original), FileMatch::same);
        ASSERT_EQ(compare_file(dir / "Y" / "m.bak", original), FileMatch::same);
        ASSERT_EQ(compare_file(dir / "Y" / "t", patched(original, slots, "/opt/first.defs")),
                  FileMatch::same);
        ASSERT_EQ(compare_file(dir / "X" / "u", patched(original, slots, "/opt/other.defs")),
                  FileMatch::same);
    }
}

// A lock that another process holds for good (anyone who may read a
// directory may lock it) makes a run wait a minute, not for ever: then it
// names the directory and changes nothing.
TEST_F(CliConcurrentLock, LockHeldForGoodEndsTheWaitAfterAMinute) {
    write_bytes(dir / "tool.exe", with_slots(5000, {100}));
    write_bytes(dir / "tool.bak", "older backup");
    const Snapshot before = snapshot(dir.path());
    DirectoryLock held_for_good(dir.path());
    ASSERT_TRUE(held_for_good.lock());
    RunOptions options;
    options.timeout = std::chrono::seconds(180);
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = slotpatch({"tool.exe", "/opt/defs/waiting.defs"}, options);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
    expect_failed_unchanged(run, ".: locked by another process for 60 seconds", dir.path(), before);
}

// A run interrupted while it waits for another one ends at once, by the
// signal, and changes nothing.
TEST_F(CliConcurrentLock, InterruptWhileWaitingChangesNothing) {
    struct stat directory {};
    if (::stat(dir.path().c_str(), &directory) != 0 || !std::ifstream("/proc/locks")) {
        GTEST_SKIP() << "no /proc/locks to see the run wait";
    }
    write_bytes(dir / "tool.exe", with_slots(5000, {100}));
    write_bytes(dir / "tool.bak", "older backup");
    const Snapshot before = snapshot(dir.path());
    DirectoryLock run_under_way(dir.path());
    ASSERT_TRUE(run_under_way.lock());
    ChildProcess child = start_slotpatch({"tool.exe", "/opt/defs/waiting.defs"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!child.has_ended() && !flock_waiter_on(directory.st_ino) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(child.has_ended());
    child.send_signal(SIGTERM);
    const RunResult run = child.wait();
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(dir.path()), before);
}

} // namespace

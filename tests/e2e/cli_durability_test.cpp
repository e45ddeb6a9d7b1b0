// A run that returned 0 survives a power loss. The way file-system test
// suites check it: on an XFS image of the test's own, the file system is shut
// down right after the run without writing its log out (xfs_io shutdown, no
// -f), which leaves on the image what a power cut would have left on a disk;
// then it is mounted again, its log recovered, and the target must hold the
// whole patch and the backup the original. Control rounds show that the
// shutdown really drops what nobody synced, so that the check means
// something.
#include "cli_support.h"
#include "scoped_mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <set>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
// mkfs.xfs refuses much smaller file systems; the image is sparse, so only
// what is written takes room on the disk beneath.
constexpr std::uint64_t IMAGE_SIZE = 320 * MIB;
constexpr int ROUNDS = 5;
constexpr unsigned TARGET_MODE = 0750;

// Everything written so far reaches the image, as on a machine that has been
// running for a while: what the check looks at afterwards is only what the
// run wrote.
std::string sync_file_system(const fs::path& place) {
    const int fd = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return place.string() + ": " + std::strerror(errno);
    }
    const int rc = ::syncfs(fd);
    const int saved = errno;
    ::close(fd);
    return rc == 0 ? "" : "syncfs: " + std::string(std::strerror(saved));
}

// The names in `directory`.
std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Bytes nothing writes anywhere else, so that a lost file cannot be taken
// for one that survived.
std::string marker_bytes(int round) {
    std::string bytes(MIB, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(round) * 13 + 1) & 0xFF);
    }
    return bytes;
}

class CliDurability : public CliTest {
protected:
    const fs::path place = dir / "xfs";
    std::string xfs_io;

    // Cuts the power, as far as the file system can tell: it stops at once,
    // its log unwritten. Then mounts the image again.
    std::string power_loss(ScopedMounts& mounts) const {
        const RunResult down = run_process({xfs_io, "-x", "-c", "shutdown", place.string()});
        if (down.status != 0) {
            return "xfs_io shutdown: status " + std::to_string(down.status) + ": " + down.err;
        }
        return mounts.cycle_mount(place);
    }
};

TEST_F(CliDurability, CompletedRunSurvivesPowerLoss) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount an XFS loop image";
    }
    const std::string mkfs = system_program("mkfs.xfs");
    xfs_io = system_program("xfs_io");
    if (mkfs.empty() || xfs_io.empty()) {
        GTEST_SKIP() << "needs mkfs.xfs and xfs_io (Debian: xfsprogs)";
    }
    fs::create_directory(place);
    ScopedMounts mounts;
    if (const std::string why =
            mounts.loop_image(place, dir / "xfs-image", IMAGE_SIZE, {mkfs, "-q"}, "xfs", "nouuid");
        !why.empty()) {
        GTEST_SKIP() << "no XFS loop image: " << why;
    }

    // A file written without a sync must be gone, or short of its bytes,
    // after the power loss. Asserted on the whole set only: a background
    // flush may take any one of them to the image first.
    int controls = 0;
    int controls_lost = 0;
    const auto control_survived = [&](const fs::path& file, int round) {
        ++controls;
        const FileMatch match = compare_file(file, marker_bytes(round));
        std::cout << "control " << round << ": unsynced file "
                  << (match == FileMatch::missing ? "gone"
                      : match == FileMatch::same  ? "survived whole"
                      : match == FileMatch::prefix
                          ? "cut short (" + std::to_string(fs::file_size(file)) + " bytes)"
                          : "holds other bytes")
                  << "\n";
        if (match != FileMatch::same) {
            ++controls_lost;
        }
    };

    // The control round alone: one file synced, one not.
    {
        const std::string synced = with_slots(256 * KIB, {1000});
        write_bytes(place / "synced", synced);
        ASSERT_EQ(sync_file_system(place), "");
        write_bytes(place / "unsynced", marker_bytes(0));
        ASSERT_EQ(power_loss(mounts), "");
        EXPECT_EQ(compare_file(place / "synced", synced), FileMatch::same);
        control_survived(place / "unsynced", 0);
        fs::remove(place / "synced");
        fs::remove(place / "unsynced");
    }

    const fs::path work = place / "work";
    long long longest_run_us = 0;
    int survived = 0;
    for (int round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto r = static_cast<std::size_t>(round);
        // Sizes and slot places differ from round to round; slots at both
        // ends and in between.
        const std::size_t size = (2 + r) * MIB + 4099 * r;
        std::vector<std::size_t> slots {0, 4096 - 7};
        for (std::size_t at = 300 * KIB + 31 * r; at + 2 * KIB < size; at += 700 * KIB) {
            slots.push_back(at);
        }
        slots.push_back(size - 1024);
        const std::string defs = "/opt/defs/power-loss-" + std::to_string(round) + ".defs";
        const std::string original = with_slots(size, slots);
        const std::string patch = patched(original, slots, defs);
        const std::string older = patched(with_slots(64 * KIB + 3 * r, {500}), {500}, "older");

        // Every other round the target is written just before the run and
        // not synced, as an installer that has just copied it leaves it: it
        // becomes the backup and must reach the disk before the older
        // backup, which is on the disk, gives way.
        const bool target_synced = round % 2 == 1;
        const auto put_target = [&] {
            write_bytes(work / "tool.exe", original);
            fs::permissions(work / "tool.exe", static_cast<fs::perms>(TARGET_MODE));
        };
        fs::create_directory(work);
        if (target_synced) {
            put_target();
        }
        write_bytes(work / "tool.bak", older);
        ASSERT_EQ(sync_file_system(place), "");
        if (!target_synced) {
            put_target();
        }
        // Written after the sync and never synced: the run's own syncs must
        // not take it along.
        write_bytes(place / "unsynced", marker_bytes(round));

        RunOptions options;
        options.working_directory = work;
        const auto start = Clock::now();
        const RunResult run = slotpatch({"tool.exe", defs}, options);
        longest_run_us = std::max<long long>(
            longest_run_us,
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.out, found_lines(slots.size()));
        ASSERT_EQ(power_loss(mounts), "");

        EXPECT_EQ(compare_file(work / "tool.exe", patch), FileMatch::same)
            << "the target after the power loss";
        EXPECT_EQ(compare_file(work / "tool.bak", original), FileMatch::same)
            << "the backup after the power loss";
        EXPECT_EQ(static_cast<unsigned>(fs::status(work / "tool.exe").permissions()), TARGET_MODE);
        // A completed run leaves nothing else behind, also after recovery.
        EXPECT_EQ(entries(work), (std::set<std::string> {"tool.bak", "tool.exe"}));
        control_survived(place / "unsynced", round);
        if (!HasFailure()) {
            ++survived;
        }
        fs::remove_all(work);
        fs::remove(place / "unsynced");
    }

    report_figures("power loss right after a completed run, XFS image",
                   {{"rounds", ROUNDS},
                    {"target_and_backup_intact", survived},
                    {"longest_run_us", longest_run_us},
                    {"control_unsynced_files", controls},
                    {"control_unsynced_lost", controls_lost}});
    EXPECT_GT(controls_lost, 0) << "no unsynced file was lost: the shutdown did not cut the "
                                   "power, and the rounds above prove nothing";
}

} // namespace

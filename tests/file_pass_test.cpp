// The pass on its own, on real files: windows, holes, a writer that fails,
// and a process that may start no second thread; on Linux also where blocks
// are shared (an XFS loop image), at one to eight threads and with chunk
// edges through the slots. Its output must be what the reference makes of
// the same bytes.
#include "file_pass.h"
#include "filter_harness.h"
#include "streaming_pass.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef SLOTPATCH_PASS_ON_XFS
#include "scoped_mounts.h"

#include <fcntl.h>
#endif

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t KIB = 1024;
const std::string KEY(patch_keyword, KEYWORD_SIZE);
const std::string PATH = "/opt/pass/defs";

// `size` bytes without a '-', with a slot key and 20 filler bytes at each
// offset of `slots`, and zeros in [hole.first, hole.second).
std::string input_of(std::size_t size, const std::vector<std::size_t>& slots,
                     std::pair<std::size_t, std::size_t> hole = {0, 0}) {
    std::string bytes(size, 'b');
    bytes.replace(hole.first, hole.second - hole.first, hole.second - hole.first, '\0');
    for (const std::size_t at : slots) {
        bytes.replace(at, KEY.size() + 4, KEY + "key!");
    }
    return bytes;
}

// Writes `bytes` leaving out whole 4 KiB blocks of zeros, which become
// holes where the file system makes them.
void write_sparse(const fs::path& file, const std::string& bytes) {
    std::FILE* out = std::fopen(file.string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (std::size_t at = 0; at < bytes.size(); at += 4 * KIB) {
        const std::string_view block = std::string_view(bytes).substr(at, 4 * KIB);
        if (block.size() == 4 * KIB && block.find_first_not_of('\0') == std::string::npos) {
            continue;
        }
        ASSERT_EQ(std::fseek(out, static_cast<long>(at), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), out), block.size());
    }
    ASSERT_EQ(std::fclose(out), 0);
    fs::resize_file(file, bytes.size());
}

std::string expected_for(const std::string& input) {
    std::uint64_t slots = 0;
    bool cut_short = false;
    return reference_patch(input, PATH, slots, cut_short);
}

// The new file of a pass, as a run creates it.
platform::File create_new(const fs::path& name) {
    fs::remove(name);
    return platform::create_exclusive(name.string());
}

// The pass from dir/in to dir/out; `out_read_only` opens an existing out
// only for reading.
PatchResult run_pass(const fs::path& dir, std::uint64_t size, bool share_or_copy,
                     bool out_read_only = false, const PassPlan& plan = {}) {
    const platform::File in = platform::open_for_reading((dir / "in").string());
    const platform::File out = out_read_only ? platform::open_for_reading((dir / "out").string())
                                             : create_new(dir / "out");
    std::FILE* notices = std::fopen((dir / "notices").string().c_str(), "wb");
    EXPECT_TRUE(in.is_open() && out.is_open() && notices != nullptr);
    PatchResult result;
    if (in.is_open() && out.is_open() && notices != nullptr) {
        result = patch_file(in, out, size, 4096, PATH, notices, share_or_copy, plan);
    }
    if (notices != nullptr) {
        std::fclose(notices);
    }
    return result;
}

struct PassCase {
    const char* what;
    std::string input;
};

const std::vector<PassCase>& pass_cases() {
    static const std::vector<PassCase> cases = {
        {"slots across windows and reads",
         input_of(3 * WINDOW_SIZE + 77,
                  {5, 128 * KIB - 10, WINDOW_SIZE - 20, 2 * WINDOW_SIZE - 3, 3 * WINDOW_SIZE})},
        {"a hole in the middle", input_of(4 * WINDOW_SIZE, {100}, {64 * KIB, 3 * WINDOW_SIZE})},
        // The key ends the data; its path field lies in the hole.
        {"a slot running into a hole",
         input_of(2 * WINDOW_SIZE, {64 * KIB - 16}, {64 * KIB, 2 * WINDOW_SIZE - 4 * KIB})},
        {"a hole to the end",
         input_of(WINDOW_SIZE + 8 * KIB, {10}, {8 * KIB, WINDOW_SIZE + 8 * KIB})},
        {"empty", ""},
    };
    return cases;
}

TEST(Pass, GivesTheReferencesBytesThroughWindowsAndHoles) {
    for (const PassCase& c : pass_cases()) {
        for (const bool share_or_copy : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (share_or_copy ? ", system copy" : ", written"));
            const TempDir dir;
            write_sparse(dir / "in", c.input);
            const PatchResult result = run_pass(dir.path(), c.input.size(), share_or_copy);
            EXPECT_EQ(result.status, PatchStatus::ok) << result.error_number;
            EXPECT_TRUE(read_bytes(dir / "out") == expected_for(c.input));
        }
    }
}

// A new file that takes no write: the pass stops with the writer's error,
// whichever thread wrote.
TEST(Pass, ReportsAWriterThatFails) {
    const std::string input = input_of(3 * WINDOW_SIZE, {10, WINDOW_SIZE + 5});
    for (const bool share_or_copy : {true, false}) {
        SCOPED_TRACE(share_or_copy ? "system copy" : "written");
        const TempDir dir;
        write_sparse(dir / "in", input);
        write_bytes(dir / "out", "");
        const PatchResult result = run_pass(dir.path(), input.size(), share_or_copy, true);
        EXPECT_EQ(result.status, PatchStatus::write_error);
        // EINVAL or EBADF: the new file cannot even be given its length.
        EXPECT_TRUE(result.error_number == EINVAL || result.error_number == EBADF)
            << result.error_number;
    }
}

#ifndef _WIN32
// A process that may start no thread (its user's process limit reached)
// writes every window itself, or scans every chunk itself, with the same
// bytes.
// The child's part: the pass with no thread to be had. Ends the process: 3
// where no limit could be set, 2 where the pass failed, else 0.
[[noreturn]] void patch_without_threads(const platform::File& in, const platform::File& out,
                                        std::FILE* notices, std::uint64_t size, bool share_or_copy,
                                        std::uint64_t copy_ahead_from) {
    // Root is not held to the limit: the child becomes nobody first.
    const rlimit none {0, 0};
    const bool limited = (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) &&
                         ::setrlimit(RLIMIT_NPROC, &none) == 0;
    const PatchResult result = patch_file(in, out, size, 4096, PATH, notices, share_or_copy,
                                          {8, 64 * KIB, copy_ahead_from, 256 * KIB});
    ::_exit(!limited ? 3 : result.status != PatchStatus::ok ? 2 : 0);
}

void expect_the_same_without_threads(const fs::path& place, bool share_or_copy,
                                     std::uint64_t copy_ahead_from = LEAST_FOR_COPY_AHEAD) {
    const std::string input = input_of(4 * WINDOW_SIZE, {10, WINDOW_SIZE + 5, 3 * WINDOW_SIZE});
    write_sparse(place / "in", input);
    const platform::File in = platform::open_for_reading((place / "in").string());
    const platform::File out = create_new(place / "out");
    std::FILE* notices = std::fopen((place / "notices").string().c_str(), "wb");
    ASSERT_TRUE(in.is_open() && out.is_open() && notices != nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        patch_without_threads(in, out, notices, input.size(), share_or_copy, copy_ahead_from);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::fclose(notices);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not set a process limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(read_bytes(place / "out") == expected_for(input));
}

TEST(Pass, WritesItselfWhereNoThreadCanBeStarted) {
    const TempDir dir;
    expect_the_same_without_threads(dir.path(), false);
}

// Where the copy beside the scan cannot have its thread, the pass streams.
TEST(Pass, StreamsWhereTheCopyBesideTheScanHasNoThread) {
    const TempDir dir;
    expect_the_same_without_threads(dir.path(), true, 0);
}
#endif

// The allocated bytes of `file`, where the system tells them; else its size.
std::uint64_t allocated_bytes(const fs::path& file) {
#ifndef _WIN32
    struct stat info {};
    if (::stat(file.string().c_str(), &info) == 0) {
        return static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
#endif
    return fs::file_size(file);
}

// The notices of a pass in dir.
std::string notices_in(const fs::path& dir) {
    return read_bytes(dir / "notices");
}

std::string notices_for(std::uint64_t count) {
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) {
        text += FOUND_NOTICE;
    }
    return text;
}

// One pass of `c` in chunks by `plan`: `expected`, its `slots` told, and
// the input's holes left out of the new file where it is `sparse`.
void expect_the_references_bytes_by(const fs::path& place, const PassCase& c,
                                    const std::string& expected, std::uint64_t slots, bool sparse,
                                    const PassPlan& plan) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(plan.scan_threads) +
                 " threads, chunk " + std::to_string(plan.chunk_size) + ", batch " +
                 std::to_string(plan.batch_size));
    const PatchResult result = run_pass(place, c.input.size(), true, false, plan);
    EXPECT_EQ(result.status, PatchStatus::ok) << result.error_number;
    EXPECT_EQ(result.slots, slots);
    EXPECT_TRUE(read_bytes(place / "out") == expected);
    EXPECT_EQ(notices_in(place), notices_for(slots));
    if (sparse) {
        EXPECT_LE(allocated_bytes(place / "out") + WINDOW_SIZE, c.input.size());
    }
}

// The chunked scan at one to eight threads, chunk edges anywhere in the
// slots (4093 bytes), on a window's edge or on the default, batches as the
// scan chooses them or of three chunks and a byte (their edges inside
// chunks), the new file given the input's blocks where they are shared,
// else copied beside the scan: the reference's bytes, every slot told, and
// holes of the input (of a window or more) left out.
void expect_the_references_bytes_in_chunks(const fs::path& place) {
    for (const PassCase& c : pass_cases()) {
        write_sparse(place / "in", c.input);
        const std::string expected = expected_for(c.input);
        std::uint64_t slots = 0;
        bool cut_short = false;
        reference_patch(c.input, PATH, slots, cut_short);
        const bool sparse = allocated_bytes(place / "in") + WINDOW_SIZE <= c.input.size();
        for (const unsigned threads : {1U, 2U, 8U}) {
            for (const std::size_t chunk :
                 {std::size_t {4093}, WINDOW_SIZE, PassPlan {}.chunk_size}) {
                for (const std::uint64_t batch :
                     {std::uint64_t {0}, std::uint64_t {3 * chunk + 1}}) {
                    expect_the_references_bytes_by(place, c, expected, slots, sparse,
                                                   {threads, chunk, 0, batch});
                }
            }
        }
    }
}

TEST(Pass, CopiedBesideTheScanGivesTheReferencesBytes) {
    const TempDir dir;
    expect_the_references_bytes_in_chunks(dir.path());
}

// An input shorter now than when it was opened: the streaming pass gives
// the bytes there are, and the new file as long as they.
TEST(Pass, InputShorterThanOpenedGivesTheBytesRead) {
    const std::string input = input_of(3 * WINDOW_SIZE + 100, {10, 2 * WINDOW_SIZE});
    const TempDir dir;
    write_sparse(dir / "in", input);
    const PatchResult result = run_pass(dir.path(), input.size() + 5 * WINDOW_SIZE, false);
    EXPECT_EQ(result.status, PatchStatus::ok) << result.error_number;
    EXPECT_TRUE(read_bytes(dir / "out") == expected_for(input));
}

#ifdef SLOTPATCH_PASS_ON_XFS
// Where blocks are shared: the whole input cloned, then scanned in chunks
// by one to eight threads, chunk edges falling anywhere in the slots
// (4093 bytes), on a window's edge or on the default.
TEST(Pass, SharedBlocksScannedInChunksGiveTheReferencesBytes) {
    const TempDir dir;
    ScopedMounts mounts;
    if (const std::string why = mount_xfs_with_reflink(mounts, dir.path()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expect_the_references_bytes_in_chunks(dir / "xfs");
}

// On tmpfs, where the system copies and finds holes by walking the blocks.
TEST(Pass, CopiedBesideTheScanOnTmpfsGivesTheReferencesBytes) {
    const TempDir dir;
    ScopedMounts mounts;
    fs::create_directory(dir / "tmpfs");
    if (const std::string why = mounts.tmpfs(dir / "tmpfs", "size=64m"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expect_the_references_bytes_in_chunks(dir / "tmpfs");
}

// A file system that fills up during the copy: the pass fails with its
// error, whichever way it goes.
TEST(Pass, FullFileSystemDuringTheCopyIsTheWritersError) {
    const TempDir dir;
    ScopedMounts mounts;
    fs::create_directory(dir / "small");
    if (const std::string why = mounts.tmpfs(dir / "small", "size=4m"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path place = dir / "small";
    std::vector<std::size_t> slots;
    for (std::size_t at = 10; at < 3 * 1024 * KIB; at += 300 * KIB) {
        slots.push_back(at);
    }
    const std::string input = input_of(3 * 1024 * KIB, slots);
    write_sparse(place / "in", input);
    for (const std::uint64_t copy_ahead_from : {std::uint64_t {0}, LEAST_FOR_COPY_AHEAD}) {
        SCOPED_TRACE(copy_ahead_from == 0 ? "copied beside the scan" : "streamed");
        const PatchResult result = run_pass(place, input.size(), true, false,
                                            {0, PassPlan {}.chunk_size, copy_ahead_from});
        EXPECT_EQ(result.status, PatchStatus::write_error);
        EXPECT_EQ(result.error_number, ENOSPC);
    }
}

TEST(Pass, ScansItselfWhereNoThreadCanBeStartedOnSharedBlocks) {
    const TempDir dir;
    ScopedMounts mounts;
    if (const std::string why = mount_xfs_with_reflink(mounts, dir.path()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expect_the_same_without_threads(dir / "xfs", true);
}

// A stream of notices whose writes fail with errno 0, as a stream of the
// caller's own may.
std::FILE* notices_failing_without_errno() {
    cookie_io_functions_t io {};
    io.write = [](void*, const char*, std::size_t) -> ssize_t {
        errno = 0;
        return -1;
    };
    std::FILE* notices = ::fopencookie(nullptr, "w", io);
    if (notices != nullptr) {
        std::setvbuf(notices, nullptr, _IONBF, 0);
    }
    return notices;
}

// Fills the file system that holds `place` to its last block.
void fill(const fs::path& place) {
    const int fd = ::open((place / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    off_t at = 0;
    for (off_t step = 1024 * KIB; step >= 4 * static_cast<off_t>(KIB); step /= 16) {
        while (::fallocate(fd, 0, at, step) == 0) {
            at += step;
        }
    }
    ::close(fd);
}

enum class Fault { notice_with_errno, notice_without_errno, writer };

// The pass from place/in to place/out with `fault` brought about: notices
// that take no write (dir/read-only, opened for reading), notices that
// fail with errno 0, or the file system full once the new file is created.
PatchResult pass_with_fault(const fs::path& dir, const fs::path& place,
                            std::uint64_t copy_ahead_from, Fault fault, const std::string& input) {
    write_sparse(place / "in", input);
    const platform::File in = platform::open_for_reading((place / "in").string());
    const platform::File out = create_new(place / "out");
    std::FILE* notices = fault == Fault::notice_with_errno
                             ? std::fopen((dir / "read-only").string().c_str(), "rb")
                         : fault == Fault::notice_without_errno
                             ? notices_failing_without_errno()
                             : std::fopen((dir / "notices").string().c_str(), "wb");
    PatchResult result;
    const bool opened = in.is_open() && out.is_open() && notices != nullptr;
    EXPECT_TRUE(opened);
    if (opened) {
        if (fault == Fault::writer) {
            fill(place);
        }
        result = patch_file(in, out, input.size(), 4096, PATH, notices, true,
                            {0, PassPlan {}.chunk_size, copy_ahead_from});
    }
    if (notices != nullptr) {
        std::fclose(notices);
    }
    fs::remove(place / "filler");
    fs::remove(place / "out");
    return result;
}

// Every way of the pass (streamed and copied beside the scan on tmpfs,
// blocks shared on XFS) stops alike where a notice fails, with errno set or
// with errno 0, and where the writer fails (the file system full once the
// new file is created): the same status and errno, whichever part stopped
// the scan.
TEST(Pass, EveryWayStopsAlikeWhereANoticeOrTheWriterFails) {
    const TempDir dir;
    ScopedMounts mounts;
    fs::create_directory(dir / "tmpfs");
    if (const std::string why = mounts.tmpfs(dir / "tmpfs", "size=64m"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (const std::string why = mount_xfs_with_reflink(mounts, dir.path()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    struct Way {
        const char* what;
        fs::path place;
        std::uint64_t copy_ahead_from;
    };
    const Way ways[] = {
        {"streamed", dir / "tmpfs", UINT64_MAX},
        {"copied beside the scan", dir / "tmpfs", 0},
        {"blocks shared", dir / "xfs", LEAST_FOR_COPY_AHEAD},
    };
    struct FaultCase {
        const char* what;
        Fault fault;
        PatchStatus status;
        int error_number;
    };
    const FaultCase faults[] = {
        {"a notice fails with errno set", Fault::notice_with_errno, PatchStatus::notice_error,
         EBADF},
        {"a notice fails with errno 0", Fault::notice_without_errno, PatchStatus::notice_error, 0},
        {"the writer fails", Fault::writer, PatchStatus::write_error, ENOSPC},
    };
    // A slot in every other block: each path field needs a block of its own.
    std::vector<std::size_t> slots;
    for (std::size_t at = 10; at < 3 * 1024 * KIB; at += 8 * KIB) {
        slots.push_back(at);
    }
    const std::string input = input_of(3 * 1024 * KIB, slots);
    write_bytes(dir / "read-only", "");
    for (const Way& way : ways) {
        for (const FaultCase& c : faults) {
            SCOPED_TRACE(std::string(way.what) + ", " + c.what);
            const PatchResult result =
                pass_with_fault(dir.path(), way.place, way.copy_ahead_from, c.fault, input);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.error_number, c.error_number);
        }
    }
}
#endif

} // namespace

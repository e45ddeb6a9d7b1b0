// How the new file's bytes reach the disk: on XFS with reflink the patched
// target shares every block without a patched byte with its backup; a
// sparse target gives a sparse new file, also where a slot runs into a
// hole; and where the system cannot copy between the two files (the target
// is a link to a file on another file system), the bytes are the same.
#include "cli_support.h"
#include "scoped_mounts.h"
#include "strace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
const std::string DEFS = "/opt/defs/blocks.defs";

// Bytes in use on the file system that holds `place`, once everything
// written there has been allocated.
long long bytes_used(const fs::path& place) {
    const int fd = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) {
        ADD_FAILURE() << place << ": " << std::strerror(errno);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    struct statvfs st {};
    EXPECT_EQ(::statvfs(place.c_str(), &st), 0) << std::strerror(errno);
    return static_cast<long long>((st.f_blocks - st.f_bfree) * st.f_frsize);
}

long long bytes_allocated(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file << ": " << std::strerror(errno);
    return static_cast<long long>(st.st_blocks) * 512;
}

// A sparse file of `size` bytes that holds `pieces` (offset, bytes) and
// holes everywhere else; the same bytes as one string.
struct SparseFile {
    std::size_t size;
    std::vector<std::pair<std::size_t, std::string>> pieces;

    void write(const fs::path& file) const {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // At its length first: written past its end, XFS would allocate
        // blocks ahead, and the holes would not be holes.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto& [at, bytes] : pieces) {
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(bytes.size()));
        }
        ASSERT_EQ(::close(fd), 0);
    }
    std::string bytes() const {
        std::string all(size, '\0');
        for (const auto& [at, piece] : pieces) {
            all.replace(at, piece.size(), piece);
        }
        return all;
    }
};

// 64 MiB with data in four places: a slot in the first block, slots in the
// middle, a slot whose keyword ends where a hole begins (its NUL, key bytes
// and path lie in the hole), one whose path field runs into a hole, and
// data up to the end.
SparseFile sparse_target(std::vector<std::size_t>& slots) {
    SparseFile file {64 * MIB, {}};
    file.pieces.emplace_back(0, with_slots(64 * KIB, {100}));
    file.pieces.emplace_back(20 * MIB, with_slots(256 * KIB, {5000, 200 * KIB}));
    // The marker without its NUL, at the end of a stretch of data.
    std::string marker = with_slots(8 * KIB);
    marker.replace(marker.size() - 11, 11, std::string(SLOT_KEY.substr(0, 11)));
    file.pieces.emplace_back(40 * MIB, marker);
    // A slot whose key and the first path bytes end the data.
    file.pieces.emplace_back(48 * MIB, with_slots(4 * KIB, {4 * KIB - 20}));
    file.pieces.emplace_back(64 * MIB - 12 * KIB, with_slots(12 * KIB, {7 * KIB}));
    slots = {100,
             20 * MIB + 5000,
             20 * MIB + 200 * KIB,
             40 * MIB + 8 * KIB - 11,
             48 * MIB + 4 * KIB - 20,
             64 * MIB - 12 * KIB + 7 * KIB};
    return file;
}

class CliBlocks : public CliTest {
protected:
    // An XFS loop image with reflink at dir/xfs; why not, or empty.
    std::string mount_xfs(ScopedMounts& mounts) const {
        return mount_xfs_with_reflink(mounts, dir.path());
    }
};

TEST_F(CliBlocks, PatchedTargetSharesItsUnchangedBlocksOnXfs) {
    ScopedMounts mounts;
    if (const std::string why = mount_xfs(mounts); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path place = dir / "xfs";
    const std::size_t size = 96 * MIB + 123;
    const std::vector<std::size_t> slots {10, 4096 - 8, 33 * MIB + 77, size - 200};
    const std::string original = with_slots(size, slots);
    write_bytes(place / "tool.exe", original);

    const long long before = bytes_used(place);
    RunOptions options;
    options.working_directory = place;
    const RunResult run = slotpatch({"tool.exe", DEFS}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, found_lines(slots.size()));
    const long long added = bytes_used(place) - before;

    EXPECT_EQ(compare_file(place / "tool.exe", patched(original, slots, DEFS)), FileMatch::same);
    EXPECT_EQ(compare_file(place / "tool.bak", original), FileMatch::same);
    report_figures("disk space a run adds on XFS with reflink",
                   {{"file_bytes", static_cast<long long>(size)}, {"bytes_added", added}});
    // Four slots in five blocks (the second spans two), and the file
    // system's own records: far below a copy.
    EXPECT_LE(added, static_cast<long long>(2 * MIB));
}

TEST_F(CliBlocks, SparseTargetGivesSparseFile) {
    std::vector<std::size_t> slots;
    const SparseFile target = sparse_target(slots);
    target.write(dir / "tool.exe");
    const long long allocated = bytes_allocated(dir / "tool.exe");
    if (allocated >= static_cast<long long>(8 * MIB)) {
        GTEST_SKIP() << "the file system under " << dir.path() << " makes no holes";
    }
    const RunResult run = slotpatch({"tool.exe", DEFS});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, found_lines(slots.size()));
    EXPECT_EQ(compare_file(dir / "tool.exe", patched(target.bytes(), slots, DEFS)),
              FileMatch::same);
    EXPECT_EQ(compare_file(dir / "tool.bak", target.bytes()), FileMatch::same);
    // The path written into the holes takes a block or two of its own.
    EXPECT_LE(bytes_allocated(dir / "tool.exe"), allocated + static_cast<long long>(64 * KIB));
    report_figures("sparse target", {{"target_allocated", allocated},
                                     {"new_file_allocated", bytes_allocated(dir / "tool.exe")}});
}

// XFS preallocates blocks past a file's end when it is written there; the
// shared blocks that follow would keep them inside the file, where the
// target has holes. The holes must stay holes there too.
TEST_F(CliBlocks, SparseTargetGivesSparseFileOnXfs) {
    ScopedMounts mounts;
    if (const std::string why = mount_xfs(mounts); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path place = dir / "xfs";
    // 4 KiB of data, then a slot at every MiB in a hole of its own.
    SparseFile target {64 * MIB, {}};
    target.pieces.emplace_back(0, with_slots(4 * KIB));
    std::vector<std::size_t> slots;
    for (std::size_t at = MIB; at < 64 * MIB; at += MIB) {
        target.pieces.emplace_back(at, with_slots(64, {0}));
        slots.push_back(at);
    }
    target.write(place / "tool.exe");
    const long long allocated = bytes_allocated(place / "tool.exe");

    RunOptions options;
    options.working_directory = place;
    const RunResult run = slotpatch({"tool.exe", DEFS}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(compare_file(place / "tool.exe", patched(target.bytes(), slots, DEFS)),
              FileMatch::same);
    bytes_used(place); // everything allocated
    const long long new_allocated = bytes_allocated(place / "tool.exe");
    report_figures("sparse target on XFS",
                   {{"target_allocated", allocated}, {"new_file_allocated", new_allocated}});
    // A block per changed block, as the target has.
    EXPECT_LE(new_allocated, allocated + static_cast<long long>(64 * KIB));
}

TEST_F(CliBlocks, SlotCutShortInAHoleAtTheEnd) {
    // A slot's key ends the data; a whole block of hole and 2 KiB follow,
    // too few for the path.
    SparseFile target {MIB + 6 * KIB, {}};
    target.pieces.emplace_back(MIB - 4 * KIB, with_slots(4 * KIB, {4 * KIB - 16}));
    target.write(dir / "tool.exe");
    const Snapshot before = snapshot(dir.path());
    const RunResult run = slotpatch({"tool.exe", std::string(8 * KIB, 'p')});
    EXPECT_EQ(run.out, found_lines(1));
    expect_failed_unchanged(run, "tool.exe: patch slot cut short by end of file", dir.path(),
                            before);
}

// A tmpfs of its own at dir/tmpfs: why not, or empty.
std::string mount_tmpfs(ScopedMounts& mounts, const fs::path& dir) {
    if (::geteuid() != 0) {
        return "needs root to mount a tmpfs";
    }
    fs::create_directory(dir / "tmpfs");
    return mounts.tmpfs(dir / "tmpfs", "size=256m");
}

// On a tmpfs the system copies between files but shares no blocks: a large
// target is copied inside the system while the scan reads it, the path
// fields written once the copy has passed them. The same bytes, and holes
// kept, with holes in the target (looked for) and without (known from
// what the file takes).
TEST_F(CliBlocks, LargeTargetOnTmpfsGivesTheSameBytesAndHoles) {
    ScopedMounts mounts;
    if (const std::string why = mount_tmpfs(mounts, dir.path()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path place = dir / "tmpfs";
    std::vector<std::size_t> sparse_slots;
    const SparseFile sparse = sparse_target(sparse_slots);
    const std::size_t dense_size = 40 * MIB + 5;
    const std::vector<std::size_t> dense_slots {10, 16 * MIB - 3, 33 * MIB, dense_size - 100};
    const SparseFile dense {dense_size, {{0, with_slots(dense_size, dense_slots)}}};
    struct Case {
        const char* what;
        const SparseFile& target;
        const std::vector<std::size_t>& slots;
    };
    for (const Case& c :
         {Case {"with holes", sparse, sparse_slots}, Case {"without holes", dense, dense_slots}}) {
        SCOPED_TRACE(c.what);
        fs::remove(place / "tool.bak");
        c.target.write(place / "tool.exe");
        const long long allocated = bytes_allocated(place / "tool.exe");
        RunOptions options;
        options.working_directory = place;
        const RunResult run = slotpatch({"tool.exe", DEFS}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, found_lines(c.slots.size()));
        EXPECT_EQ(compare_file(place / "tool.exe", patched(c.target.bytes(), c.slots, DEFS)),
                  FileMatch::same);
        EXPECT_EQ(compare_file(place / "tool.bak", c.target.bytes()), FileMatch::same);
        EXPECT_LE(bytes_allocated(place / "tool.exe"),
                  allocated + static_cast<long long>(64 * KIB));
    }
}

// A large target written while it is being copied: the run fails, and
// nothing changed.
TEST_F(CliBlocks, LargeTargetWrittenDuringTheCopyIsReported) {
    if (strace_program().empty()) {
        GTEST_SKIP() << "strace is not installed (tests/run installs it)";
    }
    ScopedMounts mounts;
    if (const std::string why = mount_tmpfs(mounts, dir.path()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path place = dir / "tmpfs";
    write_bytes(place / "tool.exe", with_slots(40 * MIB, {10, 30 * MIB}));
    // The copy's third call (its second piece) held for a while.
    RunOptions options;
    options.working_directory = place;
    options.stdout_file = "/dev/null";
    ChildProcess child =
        start_process(traced({"-e", "inject=copy_file_range:delay_enter=5000000:when=3"},
                             {slotpatch_exe(), "tool.exe", DEFS}),
                      options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (work_files(place).empty()) {
        ASSERT_FALSE(child.has_ended()) << child.wait().err;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::ofstream change(place / "tool.exe", std::ios::binary | std::ios::in);
        change.seekp(20 * MIB);
        change << 'x';
    }
    const std::string changed = read_bytes(place / "tool.exe");
    const RunResult run = child.wait();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line("tool.exe: changed during the run"));
    EXPECT_EQ(compare_file(place / "tool.exe", changed), FileMatch::same);
    EXPECT_EQ(compare_file(place / "tool.bak", ""), FileMatch::missing);
    for (const auto& entry : fs::directory_iterator(place)) {
        EXPECT_EQ(entry.path().filename(), "tool.exe");
    }
}

// Across file systems the system copies nothing (EXDEV): every byte is
// written from what was read, and holes stay holes all the same.
TEST_F(CliBlocks, LinkToAnotherFileSystemGivesTheSameBytes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    const fs::path place = dir / "tmpfs";
    fs::create_directory(place);
    ScopedMounts mounts;
    if (const std::string why = mounts.tmpfs(place, "size=64m"); !why.empty()) {
        GTEST_SKIP() << "no tmpfs: " << why;
    }
    std::vector<std::size_t> slots;
    const SparseFile target = sparse_target(slots);
    target.write(dir / "far.exe");
    fs::create_symlink(dir / "far.exe", place / "tool.exe");

    RunOptions options;
    options.working_directory = place;
    const RunResult run = slotpatch({"tool.exe", DEFS}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, found_lines(slots.size()));
    EXPECT_EQ(compare_file(place / "tool.exe", patched(target.bytes(), slots, DEFS)),
              FileMatch::same);
    EXPECT_TRUE(fs::is_symlink(place / "tool.bak"));
    EXPECT_EQ(compare_file(dir / "far.exe", target.bytes()), FileMatch::same);
    EXPECT_LE(bytes_allocated(place / "tool.exe"), static_cast<long long>(2 * MIB));
}

} // namespace

// Runs that fail for real (full disk, file-size limit, read-only file
// system, a vanished reader of standard output, a full standard output,
// missing permissions, a slot cut short): one line on standard error,
// status 1, and nothing changed: the target and the older backup beside it
// as they were, and nothing left behind.
#include "cli_support.h"
#include "scoped_mounts.h"

#include <functional>
#include <optional>

#include <unistd.h>

namespace {

const std::string DEFS = "/etc/defs/new.defs";

// The older backup every case puts beside its target: often the only
// pristine copy, it must survive every failure.
void older_backup_beside(const fs::path& target) {
    fs::path backup = target;
    write_bytes(backup.replace_extension(".bak"), "older backup");
}

using CliFailure = CliTest;

TEST_F(CliFailure, DiskFullUndone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    const fs::path small = dir / "small";
    fs::create_directory(small);
    ScopedMounts mounts;
    if (const std::string why = mounts.tmpfs(small, "size=512k"); !why.empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << why;
    }
    // Two copies of the target cannot fit.
    write_bytes(small / "big.exe", with_slots(300 * 1024, {1000, 200 * 1024}));
    older_backup_beside(small / "big.exe");
    const Snapshot before = snapshot(small);
    RunOptions options;
    options.working_directory = small;
    const RunResult run = slotpatch({"big.exe", DEFS}, options);
    expect_failed_unchanged(run, "big.exe: No space left on device", small, before);
}

TEST_F(CliFailure, FileSizeLimitUndone) {
    write_bytes(dir / "big.exe", with_slots(200 * 1024, {1000, 150 * 1024}));
    older_backup_beside(dir / "big.exe");
    const Snapshot before = snapshot(dir.path());
    RunOptions options;
    options.file_size_limit = 64 * 1024;
    if (const std::string why = unsupported_option(options); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const RunResult run = slotpatch({"big.exe", DEFS}, options);
    expect_failed_unchanged(run, "big.exe: File too large", dir.path(), before);
}

TEST_F(CliFailure, RenameOnReadOnlyFileSystemTouchesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a read-only bind mount needs root";
    }
    const fs::path frozen = dir / "frozen";
    fs::create_directory(frozen);
    write_bytes(frozen / "tool.exe", with_slots(1000, {10}));
    write_bytes(frozen / "tool.bak", "older backup"); // cannot go either
    ScopedMounts mounts;
    if (const std::string why = mounts.read_only_bind(frozen); !why.empty()) {
        GTEST_SKIP() << "cannot make a read-only bind mount: " << why;
    }
    const Snapshot before = snapshot(frozen);
    RunOptions options;
    options.working_directory = frozen;
    const RunResult run = slotpatch({"tool.exe", DEFS}, options);
    expect_failed_unchanged(run, "tool.exe: Read-only file system", frozen, before);
}

struct ReaderGoneCase {
    std::string name;
    std::size_t slots;
};

class CliStdoutReaderGone : public CliFailure,
                            public ::testing::WithParamInterface<ReaderGoneCase> {};

// With no slot nothing goes to standard output and the run completes; one
// notice fails at the final flush, many fail while the file is written. The
// tool must see the error, not die of SIGPIPE.
TEST_P(CliStdoutReaderGone, FailsWithBrokenPipeAndUndoes) {
    const std::size_t count = GetParam().slots;
    constexpr std::size_t SPACING = 64;
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < count; ++i) {
        slots.push_back(8 + i * SPACING);
    }
    const std::string original = with_slots(16 + (count + 1) * SPACING, slots);
    write_bytes(dir / "tool.exe", original);
    older_backup_beside(dir / "tool.exe");
    const Snapshot before = snapshot(dir.path());
    RunOptions options;
    options.stdout_reader_gone = true;
    if (const std::string why = unsupported_option(options); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const RunResult run = slotpatch({"tool.exe", "/p"}, options);
    if (count == 0) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), original));
        return;
    }
    expect_failed_unchanged(run, "stdout: Broken pipe", dir.path(), before);
}

INSTANTIATE_TEST_SUITE_P(Notices, CliStdoutReaderGone,
                         ::testing::Values(ReaderGoneCase {"NoSlot", 0},
                                           ReaderGoneCase {"OneSlot", 1},
                                           ReaderGoneCase {"ManySlots", 20000}),
                         CaseName {});

class CliStdoutFull : public CliFailure, public ::testing::WithParamInterface<ReaderGoneCase> {};

// Standard output on /dev/full: a single notice fails at the final flush,
// many fail while the file is written.
TEST_P(CliStdoutFull, FailsWithNoSpaceAndChangesNothing) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < GetParam().slots; ++i) {
        slots.push_back(8 + i * 64);
    }
    write_bytes(dir / "tool.exe", with_slots(16 + (slots.size() + 1) * 64, slots));
    older_backup_beside(dir / "tool.exe");
    const Snapshot before = snapshot(dir.path());
    RunOptions options;
    options.stdout_file = "/dev/full";
    const RunResult run = slotpatch({"tool.exe", DEFS}, options);
    expect_failed_unchanged(run, "stdout: No space left on device", dir.path(), before);
}

TEST_F(CliFailure, HelpOnFullStdoutFails) {
    RunOptions options;
    options.stdout_file = "/dev/full";
    for (const std::string option : {"--help", "--version"}) {
        const RunResult run = slotpatch({option}, options);
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.err, line("stdout: No space left on device")) << option;
    }
}

INSTANTIATE_TEST_SUITE_P(Notices, CliStdoutFull,
                         ::testing::Values(ReaderGoneCase {"OneSlot", 1},
                                           ReaderGoneCase {"ManySlots", 20000}),
                         CaseName {});

struct DeniedCase {
    std::string name;
    unsigned directory_mode;
    unsigned target_mode;
    std::string error;
};

class CliPermissionDenied : public CliFailure, public ::testing::WithParamInterface<DeniedCase> {};

// The user nobody runs the tool on root's files: in a directory it may not
// change the rename fails; in one it may, the unreadable target is refused
// before it is moved aside.
TEST_P(CliPermissionDenied, AsNobodyTouchesNothing) {
    const DeniedCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running as nobody on root's files needs root";
    }
    const fs::path place = dir / "place";
    fs::create_directory(place);
    fs::permissions(place, static_cast<fs::perms>(c.directory_mode));
    write_bytes(place / "tool.exe", with_slots(1000, {10}));
    fs::permissions(place / "tool.exe", static_cast<fs::perms>(c.target_mode));
    older_backup_beside(place / "tool.exe");
    const Snapshot before = snapshot(place);
    RunOptions options;
    options.as_nobody = true;
    options.working_directory = place;
    if (const std::string why = unsupported_option(options); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const RunResult run = slotpatch({"tool.exe", DEFS}, options);
    expect_failed_unchanged(run, c.error, place, before);
}

INSTANTIATE_TEST_SUITE_P(AsNobody, CliPermissionDenied,
                         ::testing::Values(DeniedCase {"DirectoryNotWritable", 0755, 0644,
                                                       "tool.exe: Permission denied"},
                                           DeniedCase {"TargetNotReadable", 0777, 0000,
                                                       "tool.exe: Permission denied"}),
                         CaseName {});

struct CutShortCase {
    std::string name;
    std::size_t slot_bytes; // bytes of the slot the file still holds
};

class CliCutShort : public CliFailure, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(CliCutShort, ReportsSlotAndUndoes) {
    const std::string path = "/etc/defs"; // with its NUL it needs 10 path bytes
    const std::string original = with_slots(600, {500}).substr(0, 500 + GetParam().slot_bytes);
    write_bytes(dir / "tool.exe", original);
    older_backup_beside(dir / "tool.exe");
    const Snapshot before = snapshot(dir.path());
    const RunResult run = slotpatch({"tool.exe", path});
    EXPECT_EQ(run.out, found_lines(1));
    expect_failed_unchanged(run, "tool.exe: patch slot cut short by end of file", dir.path(),
                            before);
}

INSTANTIATE_TEST_SUITE_P(Ends, CliCutShort,
                         ::testing::Values(CutShortCase {"AfterKeyword", 12},
                                           CutShortCase {"InsideKeyBytes", 14},
                                           CutShortCase {"BeforePath", 16},
                                           CutShortCase {"InsidePath", 16 + 5},
                                           CutShortCase {"BeforePathNul", 16 + 9}),
                         CaseName {});

} // namespace

namespace {

// What a case's preparation works with: the directory and the target in it.
struct Place {
    fs::path dir;
    fs::path target;
    std::vector<std::function<void()>> undo; // run when the test ends
    std::optional<ScopedMounts> mounts;
};

struct NoReplaceCase {
    std::string name;
    std::string (*prepare)(Place&); // returns why the case cannot run here
    RunOptions options;
    std::string error;
    // Once the preparation is undone, the next run completes: the refusal
    // left nothing that stands in its way.
    bool next_run_completes = false;
};

class CliCannotReplace : public CliFailure, public ::testing::WithParamInterface<NoReplaceCase> {};

// The system refuses one of the run's steps only after the pass, or refuses
// a descriptor halfway: the older backup and the target stay as they were.
TEST_P(CliCannotReplace, FailsAndChangesNothing) {
    const NoReplaceCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    if (SANITIZED_BUILD && c.options.open_files_limit && *c.options.open_files_limit < 5) {
        GTEST_SKIP() << "LeakSanitizer needs descriptors of its own when the run ends";
    }
    Place place {dir / "place", dir / "place" / "tool.exe", {}, {}};
    fs::create_directory(place.dir);
    write_bytes(place.target, with_slots(300 * 1024, {1000, 200 * 1024}));
    older_backup_beside(place.target);
    struct Undo {
        Place& place;
        ~Undo() {
            for (auto step = place.undo.rbegin(); step != place.undo.rend(); ++step) {
                (*step)();
            }
        }
    } undo {place};
    if (const std::string why = c.prepare(place); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Snapshot before = snapshot(place.dir);
    RunOptions options = c.options;
    options.working_directory = place.dir;
    const RunResult run = slotpatch({"tool.exe", DEFS}, options);
    expect_failed_unchanged(run, c.error, place.dir, before);
    if (c.next_run_completes) {
        for (auto step = place.undo.rbegin(); step != place.undo.rend(); ++step) {
            (*step)();
        }
        place.undo.clear();
        const RunResult next = slotpatch({"tool.exe", DEFS}, options);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err, "");
        EXPECT_EQ(work_files(place.dir), std::vector<std::string>());
    }
}

std::string immutable_target(Place& place) {
    const std::string target = place.target.string();
    if (run_process({"/usr/bin/chattr", "+i", target}).status != 0) {
        return "chattr +i is not supported here";
    }
    place.undo.push_back([target] { run_process({"/usr/bin/chattr", "-i", target}); });
    return {};
}

// chattr's attribute `flag` (+a, +i) on the target's directory, which then
// lets no name in it go.
std::string directory_with(Place& place, const char* flag) {
    const std::string directory = place.dir.string();
    if (run_process({"/usr/bin/chattr", flag, directory}).status != 0) {
        return std::string("chattr ") + flag + " on a directory is not supported here";
    }
    std::string off = flag;
    off[0] = '-';
    place.undo.push_back([directory, off] { run_process({"/usr/bin/chattr", off, directory}); });
    return {};
}

std::string append_only_directory(Place& place) {
    return directory_with(place, "+a");
}

std::string immutable_directory(Place& place) {
    return directory_with(place, "+i");
}

// Another file mounted over the target: it cannot be renamed or linked.
std::string bind_mounted_target(Place& place) {
    const fs::path other = place.dir.parent_path() / "other.exe";
    write_bytes(other, with_slots(300 * 1024, {5000}));
    place.mounts.emplace();
    if (const std::string why = place.mounts->bind(other, place.target); !why.empty()) {
        return "cannot bind-mount a file: " + why;
    }
    return {};
}

// /tmp's rule: in a sticky directory only a file's owner may rename it.
std::string sticky_directory(Place& place) {
    fs::permissions(place.dir, static_cast<fs::perms>(01777));
    return {};
}

std::string nothing_more(Place&) {
    return {};
}

RunOptions as_nobody() {
    RunOptions options;
    options.as_nobody = true;
    return options;
}

// Standard input, output and error and `more`: with 1, no room for the
// lock's directory, which the line must not name (the user never typed
// it); with 2, the lock and the target, and no room for the new file.
RunOptions few_descriptors(unsigned more) {
    RunOptions options;
    options.open_files_limit = 3 + more;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CliCannotReplace,
    ::testing::Values(
        NoReplaceCase {
            "ImmutableTarget", immutable_target, {}, "tool.exe: Operation not permitted"},
        NoReplaceCase {"AppendOnlyDirectory",
                       append_only_directory,
                       {},
                       "tool.exe: its directory is append-only, so no name in it can be replaced",
                       true},
        NoReplaceCase {"ImmutableDirectory",
                       immutable_directory,
                       {},
                       "tool.exe: its directory is immutable, so no name in it can be made or "
                       "replaced",
                       true},
        NoReplaceCase {
            "BindMountedTarget", bind_mounted_target, {}, "tool.exe: Device or resource busy"},
        NoReplaceCase {"StickyDirectoryOtherUsersTarget", sticky_directory, as_nobody(),
                       "tool.exe: Operation not permitted"},
        NoReplaceCase {"TooFewDescriptorsForTheLock", nothing_more, few_descriptors(1),
                       "tool.exe: Too many open files"},
        NoReplaceCase {"TooFewDescriptors", nothing_more, few_descriptors(2),
                       "tool.exe: Too many open files"}),
    CaseName {});

} // namespace

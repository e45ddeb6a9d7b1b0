// What only POSIX file systems have: FIFOs, device nodes, symbolic links
// (which the tool patches: the link moves to the backup name), names with
// any byte but '/', the limit on the length of one name, mounts, permission
// bits, owners and groups.
#include "cli_tables.h"
#include "scoped_mounts.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::size_t BLOCK = 128 * 1024;           // the tool's read size
const std::string NAME_253 = std::string(253, 'n'); // its backup name takes 257 bytes
// Windows takes no full path over 260 characters (MAX_PATH) from a program
// that has not declared itself aware of long paths.
const std::string LONG_DIRS = std::string(100, 'a') + "/" + std::string(100, 'b') + "/";
const std::string LONG_STEM = std::string(120, 'c');

std::string nothing(Stage&) {
    return {};
}

// The target's bytes at `real`, and under the target's name a link to it
// whose text is `text`.
std::string link_to(Stage& stage, const fs::path& real, const fs::path& text) {
    fs::create_directories(real.parent_path());
    write_bytes(real, stage.original);
    fs::create_directories((stage.dir / stage.target).parent_path());
    fs::create_symlink(text, stage.dir / stage.target);
    return {};
}

std::string fifo(Stage& stage) {
    if (::mkfifo((stage.dir / stage.target).c_str(), 0644) != 0) {
        return std::string("mkfifo: ") + std::strerror(errno);
    }
    return {};
}

// A node like /dev/null, made in the test's own directory.
std::string character_device(Stage& stage) {
    if (::geteuid() != 0) {
        return "mknod needs root";
    }
    if (::mknod((stage.dir / stage.target).c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        return std::string("mknod: ") + std::strerror(errno);
    }
    return {};
}

// A small tmpfs mounted on the directory that holds the target.
std::string tmpfs_holding_target(Stage& stage, ScopedMounts*& mounts) {
    if (::geteuid() != 0) {
        return "mounting a tmpfs needs root";
    }
    const fs::path where = (stage.dir / stage.target).parent_path();
    fs::create_directory(where);
    auto owned = std::make_shared<ScopedMounts>();
    mounts = owned.get();
    stage.keep = owned;
    if (const std::string why = mounts->tmpfs(where, "size=1m"); !why.empty()) {
        return "cannot mount a tmpfs: " + why;
    }
    write_bytes(stage.dir / stage.target, stage.original);
    return {};
}

std::string on_read_only_file_system(Stage& stage) {
    ScopedMounts* mounts = nullptr;
    if (const std::string why = tmpfs_holding_target(stage, mounts); !why.empty()) {
        return why;
    }
    if (const std::string why = mounts->make_read_only((stage.dir / stage.target).parent_path());
        !why.empty()) {
        return "cannot make the tmpfs read-only: " + why;
    }
    return {};
}

// 64 KiB, from the root down; the second slot's path crosses a read
// boundary.
std::string path_of_64_kib() {
    std::string path = "/";
    while (path.size() < 64 * 1024) {
        path += "very long directory name/";
    }
    path.resize(64 * 1024 - 5);
    return path + ".defs";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Posix, CliTarget,
    ::testing::Values(
        TargetCase {.name = "NameTooLong",
                    .target = std::string(256, 'n'),
                    .error = std::string(256, 'n') + ": File name too long",
                    .prepare = nothing},
        TargetCase {.name = "BackupNameTooLong",
                    .target = NAME_253,
                    .error = NAME_253.substr(0, 253) + ".bak: File name too long"},
        TargetCase {.name = "NameOver300Bytes",
                    .target = LONG_DIRS + LONG_STEM + ".exe",
                    .backup = LONG_DIRS + LONG_STEM + ".bak"},
        TargetCase {
            .name = "NameWithSpaces", .target = "my tool v2.exe", .backup = "my tool v2.bak"},
        TargetCase {.name = "NameWithLeadingDash", .target = "-tool.exe", .backup = "-tool.bak"},
        TargetCase {.name = "NameLikeAnOption", .target = "--help", .backup = "--help.bak"},
        TargetCase {
            .name = "NameWithNewline", .target = "line\nbreak.exe", .backup = "line\nbreak.bak"},
        TargetCase {
            .name = "NameInUtf8", .target = "w\xC3\xA9rkzeug.exe", .backup = "w\xC3\xA9rkzeug.bak"},
        TargetCase {.name = "NameWithInvalidByte",
                    .target = "bad\xFFname.exe",
                    .backup = "bad\xFFname.bak"},
        TargetCase {
            .name = "SuffixOfInvalidBytes", .target = "tool.\xFF\xFE", .backup = "tool.bak"},
        TargetCase {.name = "Fifo",
                    .target = "pipe.exe",
                    .error = "pipe.exe: not a regular file",
                    .prepare = fifo},
        TargetCase {.name = "CharacterDevice",
                    .target = "null.exe",
                    .error = "null.exe: not a regular file",
                    .prepare = character_device},
        TargetCase {.name = "DanglingLink",
                    .target = "gone.exe",
                    .error = "gone.exe: No such file or directory",
                    .prepare =
                        [](Stage& s) {
                            fs::create_symlink("nowhere.bin", s.dir / s.target);
                            return std::string();
                        }},
        TargetCase {.name = "LinkToDirectory",
                    .target = "dirlink",
                    .error = "dirlink: Is a directory",
                    .prepare =
                        [](Stage& s) {
                            fs::create_directory(s.dir / "folder");
                            fs::create_directory_symlink("folder", s.dir / s.target);
                            return std::string();
                        }},
        // A link moves to the backup name as a link; the file it leads to
        // stays as it was.
        TargetCase {.name = "RelativeLinkInItsDirectory",
                    .target = "link.exe",
                    .backup = "link.bak",
                    .prepare = [](Stage& s) { return link_to(s, s.dir / "real.bin", "real.bin"); }},
        TargetCase {.name = "AbsoluteLinkToFileElsewhere",
                    .target = "link.exe",
                    .backup = "link.bak",
                    .prepare =
                        [](Stage& s) {
                            const fs::path real = s.dir / "elsewhere" / "real.bin";
                            return link_to(s, real, real);
                        }},
        TargetCase {.name = "AbsoluteLinkWhoseBackupLandsInParent",
                    .target = "tools.d/cmd",
                    .backup = "tools.bak",
                    .prepare =
                        [](Stage& s) {
                            const fs::path real = s.dir / "tools.d" / "real.exe";
                            return link_to(s, real, real);
                        }},
        // Moved to the parent directory, the link would lead elsewhere.
        TargetCase {
            .name = "RelativeLinkWhoseBackupLandsInParent",
            .target = "tools.d/cmd",
            .error = "tools.d/cmd: relative symbolic link whose backup tools.bak would lie "
                     "in another directory",
            .prepare =
                [](Stage& s) { return link_to(s, s.dir / "tools.d" / "real.exe", "real.exe"); }},
        // The link is replaced, not followed: the target is not harmed.
        TargetCase {.name = "BackupNameIsSymlinkToTarget",
                    .target = "y.exe",
                    .backup = "y.bak",
                    .prepare =
                        [](Stage& s) {
                            fs::create_symlink("y.exe", s.dir / "y.bak");
                            return regular_file(s);
                        }},
        TargetCase {.name = "OlderBackupIsDanglingLink",
                    .target = "z.exe",
                    .backup = "z.bak",
                    .prepare =
                        [](Stage& s) {
                            fs::create_symlink("nowhere", s.dir / "z.bak");
                            return regular_file(s);
                        }},
        TargetCase {.name = "ReadOnlyFileSystem",
                    .target = "ro/tool.exe",
                    .error = "ro/tool.exe: Read-only file system",
                    .prepare = on_read_only_file_system},
        // tools.d is a mount of its own: its backup would lie on another
        // file system, where no rename can take it.
        TargetCase {.name = "BackupOnOtherFileSystem",
                    .target = "tools.d/cmd",
                    .error = "tools.bak: Invalid cross-device link",
                    .prepare =
                        [](Stage& s) {
                            ScopedMounts* mounts = nullptr;
                            return tmpfs_holding_target(s, mounts);
                        }},
        TargetCase {.name = "DefsPathOf64KiB",
                    .target = "tool.exe",
                    .backup = "tool.bak",
                    .defs = path_of_64_kib(),
                    .size = 2 * BLOCK,
                    .slots = {1000, BLOCK - 20}}),
    CaseName {});

namespace {

constexpr unsigned NOBODY = 65534;
// A user and groups of no account on the machine, for owners that are
// neither root's nor the user's who runs the tool.
constexpr unsigned USER = 1000;
constexpr unsigned OTHER_USER = 1234;
constexpr unsigned SHARED_GROUP = 2345;

using User = RunOptions::User;
const User ROOT {0, 0, {}};
const User AS_NOBODY {NOBODY, NOBODY, {}};

struct ModeCase {
    std::string name;
    unsigned mode;
    unsigned owner, group; // of the target
    User runner;           // who runs the tool
    unsigned new_mode;     // what the new file must get
    unsigned new_owner, new_group;
};

class CliPermissions : public CliTest, public ::testing::WithParamInterface<ModeCase> {};

// The new file gets the old one's bits, whatever the umask; owner and group
// too where the run may give them (as root, or a group the user is in). As
// with cp -p, the set-user-ID, set-group-ID and sticky bits stay only where
// both owner and group were kept.
TEST_P(CliPermissions, NewFileKeepsModeAndOwnerWherePossible) {
    const ModeCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of other users need root";
    }
    const fs::path place = dir / "place";
    fs::create_directory(place);
    fs::permissions(place, static_cast<fs::perms>(0777));
    const fs::path target = place / "tool.exe";
    write_bytes(target, with_slots(500, {100}));
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    struct stat old_file {};
    ASSERT_EQ(::stat(target.c_str(), &old_file), 0);
    RunOptions options;
    options.umask = 0777; // the tool's result must not depend on it
    if (c.runner.uid != 0) {
        options.as_user = c.runner;
    }
    options.working_directory = place;

    const RunResult run = slotpatch({"tool.exe", "/opt/defs"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat new_file {
    }, backup {};
    ASSERT_EQ(::stat(target.c_str(), &new_file), 0);
    ASSERT_EQ(::stat((place / "tool.bak").c_str(), &backup), 0);
    EXPECT_EQ(new_file.st_mode & 07777, c.new_mode);
    EXPECT_EQ(new_file.st_uid, c.new_owner);
    EXPECT_EQ(new_file.st_gid, c.new_group);
    EXPECT_EQ(backup.st_mode, old_file.st_mode);
    EXPECT_EQ(backup.st_uid, old_file.st_uid);
    EXPECT_EQ(backup.st_ino, old_file.st_ino); // the backup is the old file itself
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CliPermissions,
    ::testing::Values(
        ModeCase {"Executable", 0755, 0, 0, ROOT, 0755, 0, 0},
        ModeCase {"GroupReadable", 0640, 0, 0, ROOT, 0640, 0, 0},
        ModeCase {"ReadOnly", 0444, 0, 0, ROOT, 0444, 0, 0},
        ModeCase {"OtherUsersSetuidKept", 04755, NOBODY, NOBODY, ROOT, 04755, NOBODY, NOBODY},
        ModeCase {"OtherUsersSetgidKept", 02750, NOBODY, NOBODY, ROOT, 02750, NOBODY, NOBODY},
        ModeCase {"OtherUsersAllSpecialBitsKept", 07755, OTHER_USER, SHARED_GROUP, ROOT, 07755,
                  OTHER_USER, SHARED_GROUP},
        // nobody cannot give its new file to root: the special bits go.
        ModeCase {"SetuidDroppedWhereOwnerCannotBeKept", 04755, 0, 0, AS_NOBODY, 0755, NOBODY,
                  NOBODY},
        ModeCase {"SetgidDroppedWhereGroupCannotBeKept", 02755, 0, 0, AS_NOBODY, 0755, NOBODY,
                  NOBODY},
        ModeCase {"StickyDroppedWhereNeitherIsKept", 01755, 0, 0, AS_NOBODY, 0755, NOBODY, NOBODY},
        // The group is kept (the user is in it), the owner is not: every
        // special bit goes, the set-group-ID bit too.
        ModeCase {"AllDroppedWhereOnlyTheGroupIsKept", 06755, OTHER_USER, SHARED_GROUP,
                  User {USER, USER, {SHARED_GROUP}}, 0755, USER, SHARED_GROUP},
        // The user's own file of a group the user is not in: the owner is
        // kept, the group is not, and the set-user-ID bit goes too.
        ModeCase {"AllDroppedWhereOnlyTheOwnerIsKept", 06755, USER, SHARED_GROUP,
                  User {USER, USER, {}}, 0755, USER, USER},
        ModeCase {"KeptWhereTheUserKeepsBoth", 06755, USER, SHARED_GROUP,
                  User {USER, USER, {SHARED_GROUP}}, 06755, USER, SHARED_GROUP}),
    CaseName {});

} // namespace

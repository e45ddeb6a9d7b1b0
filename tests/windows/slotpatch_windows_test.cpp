// slotpatch.exe as a Windows process on files in a temporary directory: the
// things Windows does its own way. Lines end in CR LF, file names ignore
// letter case, a name may start with a drive, and a file that is read-only or
// open in another program cannot be deleted or replaced.
#include "spawn.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

using Files = std::map<std::string, std::string>;

const std::string KEYWORD("-*-Patch-*-\0", 12);
const std::string DEFS = "C:\\lib\\defs";

// A slot: keyword, 4 key bytes, then the path field.
std::string slot(const std::string& path_field) {
    return KEYWORD + "KEY!" + path_field;
}

// A target full of bytes that text mode would change: LF, CR LF, and Ctrl-Z,
// which ends a file read in text mode. Two slots in it, their path fields
// made of such bytes too.
struct RawTarget {
    std::string head = "MZ\n\r\n\x1a\x1a\r\r\n";
    std::string field = std::string(40, '\n') + std::string(20, '\x1a') + "\r\n";
    std::string middle = "\x1a\n\r\n";
    std::string tail = "\r\n\x1a\n";

    std::string original() const {
        return head + slot(field) + middle + slot(field) + tail;
    }
    std::string patched(const std::string& path) const {
        std::string patched_field = field;
        patched_field.replace(0, path.size() + 1, path + '\0');
        return head + slot(patched_field) + middle + slot(patched_field) + tail;
    }
};

const std::string FOUND_TWICE = "Found keyword\r\nFound keyword\r\n";

// A file held open by this process, without delete sharing, as an editor or
// a running program holds it.
class HeldOpen {
public:
    explicit HeldOpen(const std::string& name)
        : handle_(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    bool ok() const {
        return handle_ != INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

class SlotpatchExe : public testing::Test {
protected:
    Outcome slotpatch(const std::vector<std::string>& args, bool stdout_reader_gone = false,
                      const std::string& argv0 = "slotpatch") const {
        return run_program(
            {program_directory() + "\\slotpatch.exe", argv0, args, dir.path(), stdout_reader_gone},
            dir.scratch());
    }
    Outcome run(const std::string& program) const {
        return run_program({dir / program, program, {}, dir.path()}, dir.scratch());
    }

    WorkDir dir;
};

TEST_F(SlotpatchExe, CopiesRawBytesAndAnnouncesSlotsInCrLfLines) {
    const RawTarget target;
    dir.write("tool.exe", target.original());

    const Outcome result = slotpatch({"tool.exe", DEFS});

    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, FOUND_TWICE);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.snapshot(),
              (Files {{"tool.bak", target.original()}, {"tool.exe", target.patched(DEFS)}}));
}

TEST_F(SlotpatchExe, PatchedSampleTargetPrintsThePath) {
    const std::string sample = program_directory() + "\\sample_target.exe";
    ASSERT_TRUE(CopyFileA(sample.c_str(), (dir / "sample.exe").c_str(), TRUE));
    EXPECT_EQ(run("sample.exe").out, "/usr/local/share/sample/defs.default\r\n");

    const Outcome result = slotpatch({"sample.exe", DEFS});

    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, "Found keyword\r\n");
    EXPECT_EQ(result.err, "");
    const Outcome patched = run("sample.exe");
    EXPECT_EQ(patched.exit_code, 0u);
    EXPECT_EQ(patched.out, DEFS + "\r\n");
}

TEST_F(SlotpatchExe, OlderBackupGivesWayInAnyLetterCase) {
    for (const char* older : {"tool.bak", "TOOL.BAK"}) {
        SCOPED_TRACE(older);
        const RawTarget target;
        dir.write("tool.exe", target.original());
        dir.write(older, "older backup");

        const Outcome result = slotpatch({"tool.exe", DEFS});

        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(dir.snapshot(),
                  (Files {{"tool.bak", target.original()}, {"tool.exe", target.patched(DEFS)}}));
        DeleteFileA((dir / "tool.bak").c_str());
    }
}

TEST_F(SlotpatchExe, FileThatCannotBeMovedAsideLeavesTheTargetAsItWas) {
    // An older backup that cannot go stays as it was too; one that could go
    // is gone even when the target itself then cannot move.
    enum class Way { read_only, held_open };
    struct Case {
        const char* what;
        const char* file;
        Way way;
        bool older_backup_stays;
    };
    const Case cases[] = {
        {"older backup read-only", "tool.bak", Way::read_only, true},
        {"older backup open in another program", "tool.bak", Way::held_open, true},
        {"target open in another program", "tool.exe", Way::held_open, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = RawTarget().original();
        dir.write("tool.exe", original);
        dir.write("tool.bak", "older backup");
        const std::string obstacle = dir / c.file;
        if (c.way == Way::read_only) {
            ASSERT_TRUE(SetFileAttributesA(obstacle.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        {
            std::optional<HeldOpen> hold;
            if (c.way == Way::held_open) {
                ASSERT_TRUE(hold.emplace(obstacle).ok());
            }

            const Outcome result = slotpatch({"tool.exe", DEFS});

            EXPECT_EQ(result.exit_code, 1u);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "tool.exe: Permission denied\r\n");
        }
        Files expected {{"tool.exe", original}};
        if (c.older_backup_stays) {
            expected["tool.bak"] = "older backup";
        }
        EXPECT_EQ(dir.snapshot(), expected);
        SetFileAttributesA(obstacle.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA((dir / "tool.bak").c_str());
    }
}

TEST_F(SlotpatchExe, RefusesABackupNameThatIsTheTargetItself) {
    // Letter case does not make another file; neither does a hard link.
    struct Case {
        const char* target;
        const char* link;
    };
    const Case cases[] = {
        {"TOOL.BAK", nullptr},
        {"tool.Bak", nullptr},
        {"tool.bak", nullptr},
        {"tool.exe", "tool.bak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        dir.write(c.target, RawTarget().original());
        if (c.link != nullptr) {
            ASSERT_TRUE(CreateHardLinkA((dir / c.link).c_str(), (dir / c.target).c_str(), nullptr));
        }
        const Files before = dir.snapshot();

        const Outcome result = slotpatch({c.target, DEFS});

        EXPECT_EQ(result.exit_code, 1u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string(c.target) + ": backup name is the target itself\r\n");
        EXPECT_EQ(dir.snapshot(), before);
        for (const auto& [name, bytes] : before) {
            DeleteFileA((dir / name).c_str());
        }
    }
}

TEST_F(SlotpatchExe, BackupOutsideTheTargetsDirectoryNeverReplacesAFile) {
    // The last '.' stands in the directory name: tools.d\cmd gives tools.bak.
    for (const char* target : {"tools.d\\cmd", "tools.d/cmd"}) {
        SCOPED_TRACE(target);
        const RawTarget bytes;
        dir.make_directory("tools.d");
        dir.write("tools.d\\cmd", bytes.original());
        dir.write("tools.bak", "someone else's file");
        const Files before = dir.snapshot();

        const Outcome refused = slotpatch({target, DEFS});

        EXPECT_EQ(refused.exit_code, 1u);
        EXPECT_EQ(refused.err, "tools.bak: File exists\r\n");
        EXPECT_EQ(dir.snapshot(), before);

        DeleteFileA((dir / "tools.bak").c_str());
        const Outcome done = slotpatch({target, DEFS});

        EXPECT_EQ(done.exit_code, 0u);
        EXPECT_EQ(done.err, "");
        EXPECT_EQ(dir.snapshot(), (Files {{"tools.bak", bytes.original()},
                                          {"tools.d\\", ""},
                                          {"tools.d\\cmd", bytes.patched(DEFS)}}));
        DeleteFileA((dir / "tools.bak").c_str());
        DeleteFileA((dir / "tools.d\\cmd").c_str());
        RemoveDirectoryA((dir / "tools.d").c_str());
    }
}

TEST_F(SlotpatchExe, DriveRelativeNameMeansTheDrivesCurrentDirectory) {
    // The test runs the tool in its work directory, so "X:name" on the work
    // directory's drive names a file there.
    const std::string& work = dir.path();
    if (work.size() < 2 || work[1] != ':') {
        GTEST_SKIP() << "the temporary directory " << work << " is not on a drive letter";
    }
    const std::string drive = work.substr(0, 2);
    for (const char* name : {"tool", "tool.exe"}) {
        SCOPED_TRACE(name);
        const RawTarget target;
        dir.write(name, target.original());

        const Outcome result = slotpatch({drive + name, DEFS});

        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(dir.snapshot(),
                  (Files {{"tool.bak", target.original()}, {name, target.patched(DEFS)}}));
        DeleteFileA((dir / name).c_str());
        DeleteFileA((dir / "tool.bak").c_str());
    }
}

TEST_F(SlotpatchExe, RefusalsNameTheFileAndTheSystemsReason) {
    dir.make_directory("dir.d");
    dir.write("tool.bak", "older backup");
    const Files before = dir.snapshot();
    struct Case {
        const char* target;
        const char* err;
    };
    const Case cases[] = {
        {"missing.exe", "missing.exe: No such file or directory\r\n"},
        {"", "No such file or directory\r\n"},
        {"dir.d\\missing", "dir.d\\missing: No such file or directory\r\n"},
        {"dir.d", "dir.d: Is a directory\r\n"},
        {"dir.d\\", "dir.d\\: Is a directory\r\n"},
        {"dir.d/", "dir.d/: Is a directory\r\n"},
        // Characters no Windows file name holds.
        {"a<b", "a<b: Invalid argument\r\n"},
        {"a|b.exe", "a|b.exe: Invalid argument\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Outcome result = slotpatch({c.target, DEFS});
        EXPECT_EQ(result.exit_code, 1u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(dir.snapshot(), before);
    }
}

TEST_F(SlotpatchExe, DevicesAndPipesAreNotRegularFiles) {
    const std::string pipe_name =
        "\\\\.\\pipe\\slotpatch-test-" + std::to_string(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    for (const std::string& target : {std::string("NUL"), pipe_name}) {
        SCOPED_TRACE(target);
        const Outcome result = slotpatch({target, DEFS});
        EXPECT_EQ(result.exit_code, 1u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, target + ": not a regular file\r\n");
    }
    CloseHandle(pipe);
    EXPECT_EQ(dir.snapshot(), Files {});
}

TEST_F(SlotpatchExe, FailureDuringThePassPutsTheTargetBack) {
    const std::string cut_short = "head\r\n" + slot("/p");
    const std::string whole = "head\r\n" + slot(std::string(40, '\n'));
    struct Case {
        const char* what;
        std::string content;
        bool older_backup;
        bool stdout_reader_gone;
        std::string err;
    };
    const Case cases[] = {
        {"slot cut short", cut_short, false, false,
         "tool.exe: patch slot cut short by end of file\r\n"},
        {"slot cut short, older backup", cut_short, true, false,
         "tool.exe: patch slot cut short by end of file\r\n"},
        // The C runtime's word for a pipe whose reader has gone.
        {"nobody reads standard output", whole, false, true, "stdout: Invalid argument\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("tool.exe", c.content);
        if (c.older_backup) {
            dir.write("tool.bak", "older backup");
        }

        const Outcome result =
            slotpatch({"tool.exe", "C:\\a\\rather\\long\\path"}, c.stdout_reader_gone);

        EXPECT_EQ(result.exit_code, 1u);
        if (!c.stdout_reader_gone) {
            EXPECT_EQ(result.out, "Found keyword\r\n");
        }
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(dir.snapshot(), (Files {{"tool.exe", c.content}}));
    }
}

TEST_F(SlotpatchExe, UsageShowsTheNameItWasCalledBy) {
    const std::vector<std::vector<std::string>> arg_lists = {{}, {"tool.exe"}, {"a", "b", "c"}};
    for (const char* name : {"slotpatch", "slotpatch.exe", "C:\\Program Files\\sp\\slotpatch.exe",
                             "..\\bin\\SlotPatch"}) {
        for (const std::vector<std::string>& args : arg_lists) {
            SCOPED_TRACE(std::string(name) + " with " + std::to_string(args.size()) + " args");
            const Outcome result = slotpatch(args, false, name);
            EXPECT_EQ(result.exit_code, 1u);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err,
                      "usage : " + std::string(name) + " quorimCommandName DefsfileFullPath\r\n");
        }
    }
}

} // namespace

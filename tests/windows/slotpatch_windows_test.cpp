// slotpatch.exe as a Windows process on files in a temporary directory: the
// things Windows does its own way. Lines end in CR LF, file names ignore
// letter case, a name may start with a drive, and a file that is read-only or
// open in another program cannot be deleted or replaced.
#include "cli_support.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// Every file and directory under `root` by its name there ('/' between
// parts; a directory's name ends in '/' and maps to ""), with its bytes.
using Files = std::map<std::string, std::string>;
Files files_in(const fs::path& root) {
    Files files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        if (entry.is_directory()) {
            files[name + "/"] = "";
        } else {
            files[name] = read_bytes(entry.path());
        }
    }
    return files;
}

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
    explicit HeldOpen(const fs::path& name)
        : handle_(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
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

class SlotpatchExe : public CliTest {
protected:
    // Runs a program in the test's directory.
    RunResult run(const std::string& program) const {
        RunOptions options;
        options.working_directory = dir.path();
        return run_process({(dir / program).string()}, options);
    }
    Files files() const {
        return files_in(dir.path());
    }
    void write(const std::string& name, const std::string& bytes) const {
        write_bytes(dir / name, bytes);
    }
    void remove(const std::string& name) const {
        fs::remove(dir / name);
    }
};

TEST_F(SlotpatchExe, CopiesRawBytesAndAnnouncesSlotsInCrLfLines) {
    const RawTarget target;
    write("tool.exe", target.original());

    const RunResult result = slotpatch({"tool.exe", DEFS});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, FOUND_TWICE);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(files(),
              (Files {{"tool.bak", target.original()}, {"tool.exe", target.patched(DEFS)}}));
}

TEST_F(SlotpatchExe, PatchedSampleTargetPrintsThePath) {
    fs::copy_file(sample_target_exe(), dir / "sample.exe");
    EXPECT_EQ(run("sample.exe").out, "/usr/local/share/sample/defs.default\r\n36\r\n");

    const RunResult result = slotpatch({"sample.exe", DEFS});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Found keyword\r\n");
    EXPECT_EQ(result.err, "");
    const RunResult patched = run("sample.exe");
    EXPECT_EQ(patched.status, 0);
    EXPECT_EQ(patched.out, DEFS + "\r\n" + std::to_string(DEFS.size()) + "\r\n");
}

TEST_F(SlotpatchExe, OlderBackupGivesWayInAnyLetterCase) {
    for (const char* older : {"tool.bak", "TOOL.BAK"}) {
        SCOPED_TRACE(older);
        const RawTarget target;
        write("tool.exe", target.original());
        write(older, "older backup");

        const RunResult result = slotpatch({"tool.exe", DEFS});

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(files(),
                  (Files {{"tool.bak", target.original()}, {"tool.exe", target.patched(DEFS)}}));
        remove("tool.bak");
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
        write("tool.exe", original);
        write("tool.bak", "older backup");
        const fs::path obstacle = dir / c.file;
        if (c.way == Way::read_only) {
            ASSERT_TRUE(SetFileAttributesW(obstacle.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        {
            std::optional<HeldOpen> hold;
            if (c.way == Way::held_open) {
                ASSERT_TRUE(hold.emplace(obstacle).ok());
            }

            const RunResult result = slotpatch({"tool.exe", DEFS});

            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "tool.exe: Permission denied\r\n");
        }
        Files expected {{"tool.exe", original}};
        if (c.older_backup_stays) {
            expected["tool.bak"] = "older backup";
        }
        EXPECT_EQ(files(), expected);
        SetFileAttributesW(obstacle.c_str(), FILE_ATTRIBUTE_NORMAL);
        remove("tool.bak");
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
        write(c.target, RawTarget().original());
        if (c.link != nullptr) {
            fs::create_hard_link(dir / c.target, dir / c.link);
        }
        const Files before = files();

        const RunResult result = slotpatch({c.target, DEFS});

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string(c.target) + ": backup name is the target itself\r\n");
        EXPECT_EQ(files(), before);
        for (const auto& [name, bytes] : before) {
            remove(name);
        }
    }
}

TEST_F(SlotpatchExe, BackupOutsideTheTargetsDirectoryNeverReplacesAFile) {
    // The last '.' stands in the directory name: tools.d\cmd gives tools.bak.
    for (const char* target : {"tools.d\\cmd", "tools.d/cmd"}) {
        SCOPED_TRACE(target);
        const RawTarget bytes;
        fs::create_directory(dir / "tools.d");
        write("tools.d/cmd", bytes.original());
        write("tools.bak", "someone else's file");
        const Files before = files();

        const RunResult refused = slotpatch({target, DEFS});

        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "tools.bak: File exists\r\n");
        EXPECT_EQ(files(), before);

        remove("tools.bak");
        const RunResult done = slotpatch({target, DEFS});

        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err, "");
        EXPECT_EQ(files(), (Files {{"tools.bak", bytes.original()},
                                   {"tools.d/", ""},
                                   {"tools.d/cmd", bytes.patched(DEFS)}}));
        remove("tools.bak");
        remove("tools.d/cmd");
        remove("tools.d");
    }
}

TEST_F(SlotpatchExe, DriveRelativeNameMeansTheDrivesCurrentDirectory) {
    // The test runs the tool in its work directory, so "X:name" on the work
    // directory's drive names a file there.
    const std::string work = dir.path().string();
    if (work.size() < 2 || work[1] != ':') {
        GTEST_SKIP() << "the temporary directory " << work << " is not on a drive letter";
    }
    const std::string drive = work.substr(0, 2);
    for (const char* name : {"tool", "tool.exe"}) {
        SCOPED_TRACE(name);
        const RawTarget target;
        write(name, target.original());

        const RunResult result = slotpatch({drive + name, DEFS});

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(files(), (Files {{"tool.bak", target.original()}, {name, target.patched(DEFS)}}));
        remove(name);
        remove("tool.bak");
    }
}

// Beyond the names every system refuses (cli_args_test.cpp): both
// separators, and characters no Windows file name holds.
TEST_F(SlotpatchExe, RefusalsNameTheFileAndTheSystemsReason) {
    fs::create_directory(dir / "dir.d");
    write("tool.bak", "older backup");
    const Files before = files();
    struct Case {
        const char* target;
        const char* err;
    };
    const Case cases[] = {
        {"dir.d\\missing", "dir.d\\missing: No such file or directory\r\n"},
        {"dir.d\\", "dir.d\\: Is a directory\r\n"},
        {"dir.d/", "dir.d/: Is a directory\r\n"},
        {"a<b", "a<b: Invalid argument\r\n"},
        {"a|b.exe", "a|b.exe: Invalid argument\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const RunResult result = slotpatch({c.target, DEFS});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(files(), before);
    }
}

// Windows takes no full path over 260 characters (MAX_PATH) from a program
// that has not declared itself aware of long paths, as slotpatch.exe has
// not: such a target is refused like any name the system rejects. The test
// makes the files through the "\\?\" form of the name, which has no limit.
TEST_F(SlotpatchExe, FullPathOverMaxPathIsRefused) {
    const std::string name =
        std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(120, 'c') + ".exe";
    const fs::path long_form = "\\\\?\\" + dir.path().string();
    const fs::path folder = long_form / std::string(100, 'a') / std::string(100, 'b');
    fs::create_directories(folder);
    write_bytes(folder / (std::string(120, 'c') + ".exe"), RawTarget().original());
    const Files before = files_in(long_form);

    const RunResult result = slotpatch({name, DEFS});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, line(name + ": File name too long"));
    EXPECT_EQ(files_in(long_form), before);
}

TEST_F(SlotpatchExe, DevicesAndPipesAreNotRegularFiles) {
    const std::string pipe_name =
        "\\\\.\\pipe\\slotpatch-test-" + std::to_string(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    for (const std::string& target : {std::string("NUL"), pipe_name}) {
        SCOPED_TRACE(target);
        const RunResult result = slotpatch({target, DEFS});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, target + ": not a regular file\r\n");
    }
    CloseHandle(pipe);
    EXPECT_EQ(files(), Files {});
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
        write("tool.exe", c.content);
        if (c.older_backup) {
            write("tool.bak", "older backup");
        }

        RunOptions options;
        options.stdout_reader_gone = c.stdout_reader_gone;
        const RunResult result = slotpatch({"tool.exe", "C:\\a\\rather\\long\\path"}, options);

        EXPECT_EQ(result.status, 1);
        if (!c.stdout_reader_gone) {
            EXPECT_EQ(result.out, "Found keyword\r\n");
        }
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(files(), (Files {{"tool.exe", c.content}}));
    }
}

} // namespace

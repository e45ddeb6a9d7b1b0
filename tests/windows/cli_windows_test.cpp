// slotpatch.exe as a Windows process on files in a temporary directory: the
// things Windows does its own way. Lines end in CR LF, file names ignore
// letter case, a name may start with a drive, files have attributes that the
// new file must keep, a file open in another program cannot be replaced, and
// interrupts come from the console (Ctrl-C) instead of signals.
//
// What the tests cannot reach under Wine: Ctrl-Break (Wine 8's
// GenerateConsoleCtrlEvent fails for it; CtrlBreakEndsTheRunAsCtrlCDoes runs
// on Windows only)
// and the closing of the console window (no window here), which the tool
// handles like Ctrl-C; and the security descriptor, creation time and named
// streams that ReplaceFileW carries over on Windows itself, which Wine has
// not (CreationTimeAndNamedStreamsGoWithTheSwitch skips there).
#include "cli_support.h"
#include "held_open.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// True when some name under `root` is one of the run's work files.
bool work_file_in(const fs::path& root) {
    return !work_files(root).empty();
}

const std::string DEFS = "C:\\lib\\defs";

// A slot: the shared slot key, then the path field.
std::string slot(const std::string& path_field) {
    return std::string(SLOT_KEY) + path_field;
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
        return after(path).original();
    }
    // The target as a run with `path` leaves it: the next run's original.
    RawTarget after(const std::string& path) const {
        RawTarget next = *this;
        next.field.replace(0, path.size() + 1, path + '\0');
        return next;
    }
};

// `files` with every name in lower case: which spelling a replaced name
// keeps is the file system's affair (Wine keeps the old one).
Files lower_case_names(const Files& files) {
    Files lowered;
    for (const auto& [name, bytes] : files) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        lowered[lower] = bytes;
    }
    return lowered;
}

const std::string FOUND_TWICE = found_lines(2);

// The attributes a run keeps.
constexpr DWORD KEPT = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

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
    void set_attributes(const std::string& name, DWORD attributes) const {
        ASSERT_TRUE(SetFileAttributesW((dir / name).c_str(),
                                       attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL));
    }
    DWORD attributes(const std::string& name) const {
        return GetFileAttributesW((dir / name).c_str());
    }
    // Removes `name` whatever its attributes.
    void remove(const std::string& name) const {
        SetFileAttributesW((dir / name).c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove(dir / name);
    }
    void remove_all() const {
        for (const auto& [name, bytes] : files()) {
            if (name.back() != '/') {
                remove(name);
            }
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            fs::remove_all(entry.path());
        }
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

// "/?", Windows' own way of asking for help, as "--help".
TEST_F(SlotpatchExe, SlashQuestionMarkAsksForHelp) {
    const RunResult help = slotpatch({"--help"});
    const RunResult result = slotpatch({"/?"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, help.out);
    EXPECT_NE(result.out.find("STATUS_CONTROL_C_EXIT"), std::string::npos);
    EXPECT_EQ(files(), Files {});
}

// The older backup is replaced in one step, whatever its letter case and
// attributes, and so is another name of the target's own file (a hard
// link) standing there.
TEST_F(SlotpatchExe, OlderBackupGivesWay) {
    struct Case {
        const char* older;
        DWORD attributes;
        bool hard_link; // the older backup is another name of the target
    };
    const Case cases[] = {
        {"tool.bak", 0, false},
        {"TOOL.BAK", 0, false},
        {"tool.bak", FILE_ATTRIBUTE_READONLY, false},
        {"tool.bak", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
         false},
        {"tool.bak", 0, true},
        {"TOOL.BAK", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.older) + ", attributes " + std::to_string(c.attributes) +
                     (c.hard_link ? ", a hard link to the target" : ""));
        const RawTarget target;
        write("tool.exe", target.original());
        if (c.hard_link) {
            fs::create_hard_link(dir / "tool.exe", dir / c.older);
        } else {
            write(c.older, "older backup");
        }
        set_attributes(c.older, c.attributes);

        const RunResult result = slotpatch({"tool.exe", DEFS});

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(lower_case_names(files()),
                  (Files {{"tool.bak", target.original()}, {"tool.exe", target.patched(DEFS)}}));
        EXPECT_EQ(attributes("tool.bak") & KEPT, 0u);
        remove_all();
    }
}

// The new file gets the target's read-only, hidden and system attributes,
// and the backup keeps them; a second run replaces that read-only backup.
TEST_F(SlotpatchExe, TargetsAttributesAreKept) {
    const DWORD cases[] = {
        FILE_ATTRIBUTE_READONLY,
        FILE_ATTRIBUTE_HIDDEN,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
    };
    for (const DWORD kept : cases) {
        SCOPED_TRACE("attributes " + std::to_string(kept));
        const RawTarget target;
        write("tool.exe", target.original());
        set_attributes("tool.exe", kept);

        const RunResult first = slotpatch({"tool.exe", DEFS});
        const RunResult second = slotpatch({"tool.exe", "C:\\other"});

        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.err, "");
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(files(), (Files {{"tool.bak", target.patched(DEFS)},
                                   {"tool.exe", target.after(DEFS).patched("C:\\other")}}));
        EXPECT_EQ(attributes("tool.exe") & KEPT, kept);
        EXPECT_EQ(attributes("tool.bak") & KEPT, kept);
        remove_all();
    }
}

// The named streams of `file` beside its data, as ":note:$DATA"; none
// where the system has none (Wine's FindFirstStreamW finds nothing).
std::vector<std::wstring> named_streams(const fs::path& file) {
    std::vector<std::wstring> found;
    WIN32_FIND_STREAM_DATA stream {};
    const HANDLE search = FindFirstStreamW(file.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return found;
    }
    do {
        if (std::wstring(stream.cStreamName) != L"::$DATA") {
            found.emplace_back(stream.cStreamName);
        }
    } while (FindNextStreamW(search, &stream));
    FindClose(search);
    return found;
}

// The creation time of `file`, or 0 where it cannot be read.
ULONGLONG creation_time(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return ULONGLONG {data.ftCreationTime.dwHighDateTime} << 32 | data.ftCreationTime.dwLowDateTime;
}

// Sets the creation time of `file`; false where the system does not keep it.
bool keeps_creation_time(const fs::path& file, ULONGLONG when) {
    const HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const FILETIME time {static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
    const bool set = SetFileTime(handle, &time, nullptr, nullptr) != 0;
    CloseHandle(handle);
    return set && creation_time(file) == when;
}

// What ReplaceFileW itself carries over from the target on Windows (with
// the security descriptor, object ID, encryption and compression, which
// this test does not set): its creation time and its named streams. Wine
// 8 has neither: `tool.exe:note` is a file of its own there, and a creation
// time set is not kept (Wine stores none on a Linux file system); the test
// says so and skips what the system lacks.
TEST_F(SlotpatchExe, CreationTimeAndNamedStreamsGoWithTheSwitch) {
    const RawTarget target;
    write("tool.exe", target.original());
    write("tool.exe:note", "a stream of its own");
    const bool has_streams =
        named_streams(dir / "tool.exe") == std::vector<std::wstring> {L":note:$DATA"};
    if (!has_streams) {
        remove("tool.exe:note");
    }
    // 2001-02-03, in 100-nanosecond units since 1601.
    constexpr ULONGLONG CREATED = 126256320000000000;
    const bool has_creation_time = keeps_creation_time(dir / "tool.exe", CREATED);
    if (!has_streams && !has_creation_time) {
        GTEST_SKIP() << "this system has no named streams (FindFirstStreamW lists none; a name "
                        "with ':' is a file of its own) and keeps no creation time";
    }

    const RunResult run = slotpatch({"tool.exe", DEFS});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_bytes(dir / "tool.exe"), target.patched(DEFS));
    if (has_streams) {
        EXPECT_EQ(named_streams(dir / "tool.exe"), std::vector<std::wstring> {L":note:$DATA"});
        EXPECT_EQ(read_bytes(dir / "tool.exe:note"), "a stream of its own");
    }
    if (has_creation_time) {
        EXPECT_EQ(creation_time(dir / "tool.exe"), CREATED);
    }
    if (!has_streams || !has_creation_time) {
        GTEST_SKIP() << "checked only the " << (has_streams ? "named streams" : "creation time")
                     << ": this system has no "
                     << (has_streams ? "creation time" : "named streams");
    }
}

// A file that another program has open without delete sharing cannot be
// moved: the run fails, names it, and changes nothing.
// An older backup open with delete sharing allowed cannot be replaced
// either: Windows replaces no open file. The run tries the switch again for
// about 3 seconds before it gives up, which its time shows (a lower bound,
// which no load can make shorter).
TEST_F(SlotpatchExe, FileInUseLeavesEverythingAsItWas) {
    struct Case {
        const char* held;
        DWORD target_attributes;
        bool delete_sharing;
    };
    const Case cases[] = {
        {"tool.bak", 0, false},
        {"tool.exe", 0, false},
        {"tool.bak", FILE_ATTRIBUTE_READONLY, false},
        {"tool.exe", FILE_ATTRIBUTE_READONLY, false},
        {"tool.bak", 0, true},
        {"tool.bak", FILE_ATTRIBUTE_READONLY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + ", attributes " + std::to_string(c.target_attributes) +
                     (c.delete_sharing ? ", delete sharing" : ""));
        write("tool.exe", RawTarget().original());
        write("tool.bak", "older backup");
        set_attributes("tool.exe", c.target_attributes);
        set_attributes("tool.bak", FILE_ATTRIBUTE_READONLY);
        const Files before = files();
        {
            const HeldOpen hold(dir / c.held, c.delete_sharing);
            ASSERT_TRUE(hold.ok());

            const auto start = std::chrono::steady_clock::now();
            const RunResult result = slotpatch({"tool.exe", DEFS});
            const auto took = std::chrono::steady_clock::now() - start;

            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, FOUND_TWICE);
            EXPECT_EQ(result.err, std::string(c.held) + ": Permission denied\r\n");
            EXPECT_GE(took, std::chrono::milliseconds(2900));
        }
        EXPECT_EQ(files(), before);
        EXPECT_EQ(attributes("tool.exe") & KEPT, c.target_attributes);
        EXPECT_EQ(attributes("tool.bak") & KEPT, DWORD {FILE_ATTRIBUTE_READONLY});
        remove_all();
    }
}

// A hold that ends while the run tries the switch again lets the run
// complete: the file is held from before the run starts for 1 second, well
// inside the 3 seconds of tries. On a machine so loaded that the run reaches
// the switch only after that second, it finds nothing held, and completes
// too.
TEST_F(SlotpatchExe, BriefHoldLetsTheRunComplete) {
    struct Case {
        const char* held;
        bool delete_sharing;
    };
    const Case cases[] = {{"tool.exe", false}, {"tool.bak", false}, {"tool.bak", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + (c.delete_sharing ? ", delete sharing" : ""));
        const RawTarget target;
        write("tool.exe", target.original());
        write("tool.bak", "older backup");
        auto hold = std::make_unique<HeldOpen>(dir / c.held, c.delete_sharing);
        ASSERT_TRUE(hold->ok());
        std::thread release([&hold] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            hold.reset();
        });

        const RunResult result = slotpatch({"tool.exe", DEFS});
        release.join();

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, FOUND_TWICE);
        EXPECT_EQ(files(),
                  (Files {{"tool.bak", target.original()}, {"tool.exe", target.patched(DEFS)}}));
        remove_all();
    }
}

TEST_F(SlotpatchExe, RefusesABackupNameThatIsTheTargetItself) {
    // Letter case does not make another name (a hard link does: it is
    // replaced, OlderBackupGivesWay).
    for (const char* target : {"TOOL.BAK", "tool.Bak", "tool.bak"}) {
        SCOPED_TRACE(target);
        write(target, RawTarget().original());
        const Files before = files();

        const RunResult result = slotpatch({target, DEFS});

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string(target) + ": backup name is the target itself\r\n");
        EXPECT_EQ(files(), before);
        remove_all();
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
        remove_all();
    }
}

// "./cmd" has its last '.' in the directory part: its backup is ".bak",
// beside it, which the second run replaces.
TEST_F(SlotpatchExe, DotSlashNamePatchedTwiceInARow) {
    for (const char* target : {"./cmd", ".\\cmd"}) {
        SCOPED_TRACE(target);
        const RawTarget bytes;
        write("cmd", bytes.original());

        const RunResult first = slotpatch({target, DEFS});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.err, "");
        EXPECT_EQ(files(), (Files {{".bak", bytes.original()}, {"cmd", bytes.patched(DEFS)}}));

        const RunResult second = slotpatch({target, "C:\\second"});
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.out, FOUND_TWICE);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(files(), (Files {{".bak", bytes.patched(DEFS)},
                                   {"cmd", bytes.after(DEFS).patched("C:\\second")}}));
        remove_all();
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
        remove_all();
    }
}

// Beyond the names every system refuses (cli_args_test.cpp): both
// separators, characters no Windows file name holds, and a backup name
// that is a directory, named as the file that stood in the way.
TEST_F(SlotpatchExe, RefusalsNameTheFileAndTheSystemsReason) {
    fs::create_directory(dir / "dir.d");
    write("tool.bak", "older backup");
    write("t", RawTarget().original());
    fs::create_directory(dir / "t.bak");
    write("t.bak/inside", "x");
    // The longest name a file system takes (255), whose backup name is
    // longer: refused before the pass, naming the backup.
    const std::string longest(255, 'n');
    write(longest, RawTarget().original());
    const std::string too_long_line = longest + ".bak: File name too long\r\n";
    const Files before = files();
    struct Case {
        const char* target;
        const char* err;
    };
    const Case cases[] = {
        {longest.c_str(), too_long_line.c_str()},
        {"dir.d\\missing", "dir.d\\missing: No such file or directory\r\n"},
        {"dir.d\\", "dir.d\\: Is a directory\r\n"},
        {"dir.d/", "dir.d/: Is a directory\r\n"},
        {"a<b", "a<b: Invalid argument\r\n"},
        {"a|b.exe", "a|b.exe: Invalid argument\r\n"},
        {"t", "t.bak: Is a directory\r\n"},
        // The backup name comes from the name as the file system holds it.
        {"T", "t.bak: Is a directory\r\n"},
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

TEST_F(SlotpatchExe, DevicesAndPipesAreNotRegularFiles) {
    const std::string pipe_name =
        "\\\\.\\pipe\\slotpatch-test-" + std::to_string(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // The devices' own name space: no file of any file system, whether the
    // device opens (NUL), opens only with a console (CON) or is not there
    // at all (a COM1 without a serial port).
    for (const std::string& target :
         {std::string("NUL"), std::string("\\\\.\\NUL"), std::string("\\\\.\\CON"),
          std::string("\\\\.\\COM1"), pipe_name}) {
        SCOPED_TRACE(target);
        const RunResult result = slotpatch({target, DEFS});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, target + ": not a regular file\r\n");
    }
    CloseHandle(pipe);
    EXPECT_EQ(files(), Files {});
}

// A failure before the switch deletes the new file and leaves the target
// and the older backup exactly as they were, attributes included.
TEST_F(SlotpatchExe, FailureDuringThePassChangesNothing) {
    const std::string cut_short = "head\r\n" + slot("/p");
    const std::string whole = "head\r\n" + slot(std::string(40, '\n'));
    struct Case {
        const char* what;
        std::string content;
        bool older_backup;
        DWORD attributes; // of the target and the older backup
        bool stdout_reader_gone;
        std::string err;
    };
    const Case cases[] = {
        {"slot cut short", cut_short, false, 0, false,
         "tool.exe: patch slot cut short by end of file\r\n"},
        {"slot cut short, older backup", cut_short, true, 0, false,
         "tool.exe: patch slot cut short by end of file\r\n"},
        {"slot cut short, read-only target and older backup", cut_short, true,
         FILE_ATTRIBUTE_READONLY, false, "tool.exe: patch slot cut short by end of file\r\n"},
        // The C runtime's word for a pipe whose reader has gone.
        {"nobody reads standard output", whole, true, 0, true, "stdout: Invalid argument\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("tool.exe", c.content);
        set_attributes("tool.exe", c.attributes);
        if (c.older_backup) {
            write("tool.bak", "older backup");
            set_attributes("tool.bak", c.attributes);
        }
        const Files before = files();

        RunOptions options;
        options.stdout_reader_gone = c.stdout_reader_gone;
        const RunResult result = slotpatch({"tool.exe", "C:\\a\\rather\\long\\path"}, options);

        EXPECT_EQ(result.status, 1);
        if (!c.stdout_reader_gone) {
            EXPECT_EQ(result.out, "Found keyword\r\n");
        }
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(files(), before);
        EXPECT_EQ(attributes("tool.exe") & KEPT, c.attributes);
        remove_all();
    }
}

// A run killed outright leaves its new file, and its record beside it where
// it got to write that; the next run on the target removes them, read-only
// or not, and completes.
TEST_F(SlotpatchExe, LeftoverOfAKilledRunIsRemovedByTheNext) {
    const std::vector<std::size_t> slots = large_slots();
    const std::string original = with_slots(LARGE_SIZE, slots);
    write("tool.exe", original);
    std::vector<std::string> left;
    const auto new_file_left = [&] {
        return std::any_of(left.begin(), left.end(), [](const std::string& name) {
            return name.ends_with(".part") || name.ends_with(".done");
        });
    };
    for (int attempt = 0; attempt < 5 && !new_file_left(); ++attempt) {
        ChildProcess child = start_slotpatch({"tool.exe", "C:\\first"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!work_file_in(dir.path()) && !child.has_ended() &&
               std::chrono::steady_clock::now() < deadline) {
        }
        child.kill_now();
        child.wait();
        // Wine may carry out the killed run's last rename a moment after.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        left = work_files(dir.path());
        if (!new_file_left()) {
            // Caught at the very end of a run.
            remove_all();
            write("tool.exe", original);
        }
    }
    ASSERT_TRUE(new_file_left()) << "no run was caught with its new file";
    for (const std::string& name : left) {
        EXPECT_TRUE(name.ends_with(".part") || name.ends_with(".done") || name.ends_with(".intent"))
            << name;
        set_attributes(name, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    }
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.exe"), original));

    const RunResult result = slotpatch({"tool.exe", DEFS});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(work_file_in(dir.path()));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.exe"), patched(original, slots, DEFS)));
    EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), original));
}

// A run waiting for the lock of a run that is killed outright gets it (the
// mutex is abandoned, not released), finishes or removes what the killed
// run left and completes. On a loaded machine the first run may finish
// before the kill lands, or the kill may land in its switch: then the
// second patched what the first put in place, which is checked too, and
// the round is tried again.
TEST_F(SlotpatchExe, RunWaitingForAKilledRunTakesItsLock) {
    const std::vector<std::size_t> slots = large_slots();
    const std::string original = with_slots(LARGE_SIZE, slots);
    const std::string first_patch = patched(original, slots, "C:\\first");
    constexpr int ATTEMPTS = 5;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        remove_all();
        write("tool.exe", original);
        ChildProcess first = start_slotpatch({"tool.exe", "C:\\first"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!work_file_in(dir.path()) && !first.has_ended() &&
               std::chrono::steady_clock::now() < deadline) {
        }
        if (first.has_ended()) {
            continue; // done before it could be caught with its new file
        }
        ChildProcess second = start_slotpatch({"tool.exe", DEFS});
        // Long enough for the second run to wait for the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.kill_now();
        const int first_status = first.wait().status;
        const RunResult result = second.wait();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(work_file_in(dir.path()));
        if (first_status == 0 || compare_file(dir / "tool.bak", first_patch) == FileMatch::same) {
            // It completed first, or was killed inside ReplaceFileW between
            // its two moves or after them, and the second finished its
            // switch: the second patched what it left.
            EXPECT_TRUE(
                same_bytes(read_bytes(dir / "tool.exe"), patched(first_patch, slots, DEFS)));
            EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), first_patch));
            continue;
        }
        EXPECT_EQ(first_status, 128 + 9);
        EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.exe"), patched(original, slots, DEFS)));
        EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), original));
        return;
    }
    GTEST_SKIP() << "in " << ATTEMPTS
                 << " attempts the first run always finished before the kill could land";
}

// --- Interrupts from the console --------------------------------------------

// The test process attaches to its children's consoles to send them
// Ctrl-C, which then comes to it too: it ignores the event while the test
// runs. A handler, not the inherited "ignore Ctrl-C" flag, so that the
// children do not inherit it.
BOOL WINAPI ignore_console_event(DWORD) {
    return TRUE;
}

class IgnoringConsoleEvents {
public:
    IgnoringConsoleEvents() {
        SetConsoleCtrlHandler(ignore_console_event, TRUE);
    }
    ~IgnoringConsoleEvents() {
        // An event sent to an attached console comes on its own thread,
        // maybe only after the send returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetConsoleCtrlHandler(ignore_console_event, FALSE);
    }
    IgnoringConsoleEvents(const IgnoringConsoleEvents&) = delete;
    IgnoringConsoleEvents& operator=(const IgnoringConsoleEvents&) = delete;
};

// slotpatch.exe in a console of its own, so that it can be sent console
// events: CREATE_NEW_CONSOLE (under Wine a console without a window), its
// standard handles on the null device.
class ConsoleRun {
public:
    ConsoleRun(const fs::path& directory, const std::vector<std::string>& args) {
        std::wstring command_line = L"\"" + fs::path(slotpatch_exe()).wstring() + L"\"";
        for (const std::string& arg : args) {
            command_line += L" \"" + fs::path(arg).wstring() + L"\"";
        }
        SECURITY_ATTRIBUTES inherit {sizeof inherit, nullptr, TRUE};
        null_ =
            CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, OPEN_EXISTING, 0, nullptr);
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_;
        startup.hStdOutput = null_;
        startup.hStdError = null_;
        const std::wstring program = fs::path(slotpatch_exe()).wstring();
        started_ = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NEW_CONSOLE, nullptr, directory.c_str(), &startup,
                                  &process_) != 0;
        if (started_) {
            CloseHandle(process_.hThread);
        }
    }
    ~ConsoleRun() {
        if (started_) {
            TerminateProcess(process_.hProcess, 1);
            WaitForSingleObject(process_.hProcess, INFINITE);
            CloseHandle(process_.hProcess);
        }
        if (null_ != INVALID_HANDLE_VALUE) {
            CloseHandle(null_);
        }
    }
    ConsoleRun(const ConsoleRun&) = delete;
    ConsoleRun& operator=(const ConsoleRun&) = delete;

    bool started() const {
        return started_;
    }
    bool ended() const {
        return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0;
    }
    // Sends `event` to every process of the run's console: false when the
    // console is not there (the run ended) or the system would not send it.
    bool send(DWORD event) const {
        FreeConsole();
        if (!AttachConsole(process_.dwProcessId)) {
            return false;
        }
        const bool sent = GenerateConsoleCtrlEvent(event, 0) != 0;
        last_error_ = GetLastError();
        FreeConsole();
        return sent;
    }
    DWORD last_error() const {
        return last_error_;
    }
    // The exit status, or -1 when the run did not end in time.
    long long wait(DWORD milliseconds) const {
        if (WaitForSingleObject(process_.hProcess, milliseconds) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

private:
    HANDLE null_ = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process_ {};
    bool started_ = false;
    mutable DWORD last_error_ = 0;
};

constexpr long long CTRL_C_STATUS = 0xC000013AL; // STATUS_CONTROL_C_EXIT

// Waits until the run has created its new file (the pass has begun) or
// has ended; true for the first.
bool wait_for_work_file(const ConsoleRun& run, const fs::path& directory) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (work_file_in(directory)) {
            return true;
        }
        if (run.ended()) {
            return false;
        }
    }
    return false;
}

// Ctrl-C at moments spread over runs on a large target: right after the
// start, and from the creation of the new file (the pass) to past the end
// of the run. Afterwards either nothing changed (target and older backup
// as they were, no work file) and the status is STATUS_CONTROL_C_EXIT, or
// the run completed: with status 0, or with STATUS_CONTROL_C_EXIT when the
// interrupt came during the switch, waited for it, and then ended the
// process, or came while the process was ending.
TEST_F(SlotpatchExe, CtrlCLeavesTheFilesAsTheyWereOrTheRunCompleted) {
    const IgnoringConsoleEvents ignoring;
    const std::vector<std::size_t> slots = large_slots();
    const std::string original = with_slots(LARGE_SIZE, slots);
    const std::string done = patched(original, slots, DEFS);
    const auto prepare = [&] {
        remove_all();
        write("tool.exe", original);
        write("tool.bak", "older backup");
    };

    // How long the pass and the rest of a run take here, to spread the
    // interrupts over them.
    prepare();
    std::chrono::milliseconds pass_time {};
    {
        const ConsoleRun whole(dir.path(), {"tool.exe", DEFS});
        ASSERT_TRUE(whole.started()) << "error " << GetLastError();
        ASSERT_TRUE(wait_for_work_file(whole, dir.path()));
        const auto pass_start = std::chrono::steady_clock::now();
        ASSERT_EQ(whole.wait(60000), 0);
        pass_time = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - pass_start);
    }

    constexpr int AT_START = 2;
    constexpr int IN_THE_RUN = 18;
    int unchanged = 0, completed = 0, completed_then_ended = 0, ended_before = 0;
    for (int round = 0; round < AT_START + IN_THE_RUN; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        prepare();
        const ConsoleRun run(dir.path(), {"tool.exe", DEFS});
        ASSERT_TRUE(run.started());
        if (round >= AT_START) {
            const int step = round - AT_START;
            // Denser early on: an event takes a while to arrive (Wine
            // starts a thread in the process for the handler), and so
            // lands later than sent.
            if (wait_for_work_file(run, dir.path())) {
                std::this_thread::sleep_for(pass_time * step * step /
                                            ((IN_THE_RUN - 1) * (IN_THE_RUN - 1)));
            }
        }
        const bool sent = run.send(CTRL_C_EVENT);
        const long long status = run.wait(60000);
        ASSERT_NE(status, -1) << "the run did not end";
        if (!sent) {
            ASSERT_TRUE(run.ended()) << "Ctrl-C not sent, error " << run.last_error();
            ++ended_before;
        }
        EXPECT_FALSE(work_file_in(dir.path()));
        if (compare_file(dir / "tool.exe", original) == FileMatch::same &&
            read_bytes(dir / "tool.bak") == "older backup") {
            EXPECT_EQ(status, CTRL_C_STATUS);
            ++unchanged;
            continue;
        }
        EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.exe"), done));
        EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), original));
        EXPECT_TRUE(status == 0 || status == CTRL_C_STATUS) << status;
        ++(status == 0 ? completed : completed_then_ended);
    }
    report_figures("Ctrl-C rounds", {{"rounds", AT_START + IN_THE_RUN},
                                     {"pass_ms", pass_time.count()},
                                     {"interrupted_unchanged", unchanged},
                                     {"completed", completed},
                                     {"completed_then_ended", completed_then_ended},
                                     {"ended_before_the_event", ended_before}});
    // Rounds must have hit runs in the middle, or the test tested nothing.
    EXPECT_GT(unchanged, AT_START);
}

// Two Ctrl-C back to back in the pass: the second comes on a handler thread
// of its own while the first removes the work files, and waits for it. Each
// run ends with nothing changed and nothing left, or had completed.
TEST_F(SlotpatchExe, TwoCtrlCAtOnceLeaveNoWorkFile) {
    const IgnoringConsoleEvents ignoring;
    const std::vector<std::size_t> slots = large_slots();
    const std::string original = with_slots(LARGE_SIZE, slots);
    int interrupted = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        remove_all();
        write("tool.exe", original);
        write("tool.bak", "older backup");
        const ConsoleRun run(dir.path(), {"tool.exe", DEFS});
        ASSERT_TRUE(run.started());
        wait_for_work_file(run, dir.path());
        run.send(CTRL_C_EVENT);
        run.send(CTRL_C_EVENT);
        const long long status = run.wait(60000);
        ASSERT_NE(status, -1) << "the run did not end";
        EXPECT_FALSE(work_file_in(dir.path()));
        if (compare_file(dir / "tool.exe", original) == FileMatch::same) {
            EXPECT_EQ(status, CTRL_C_STATUS);
            EXPECT_EQ(read_bytes(dir / "tool.bak"), "older backup");
            ++interrupted;
        } else {
            EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), original));
        }
    }
    EXPECT_GT(interrupted, 0) << "no round interrupted a run";
}

// True under Wine, which names its version through ntdll.
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(SlotpatchExe, CtrlBreakEndsTheRunAsCtrlCDoes) {
    if (under_wine()) {
        // Its GenerateConsoleCtrlEvent fails for Ctrl-Break with
        // ERROR_INVALID_HANDLE, and the console of the run it was meant for
        // then outlives it, holding the test's output open.
        GTEST_SKIP() << "Wine cannot send Ctrl-Break";
    }
    const IgnoringConsoleEvents ignoring;
    const std::vector<std::size_t> slots = large_slots();
    const std::string original = with_slots(LARGE_SIZE, slots);
    write("tool.exe", original);
    write("tool.bak", "older backup");
    const ConsoleRun run(dir.path(), {"tool.exe", DEFS});
    ASSERT_TRUE(run.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!run.send(CTRL_BREAK_EVENT)) {
        GTEST_SKIP() << "GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) failed, error "
                     << run.last_error() << ": this system cannot send Ctrl-Break";
    }
    const long long status = run.wait(60000);
    EXPECT_FALSE(work_file_in(dir.path()));
    if (compare_file(dir / "tool.exe", original) == FileMatch::same) {
        EXPECT_EQ(status, CTRL_C_STATUS);
        EXPECT_EQ(read_bytes(dir / "tool.bak"), "older backup");
    } else {
        EXPECT_TRUE(same_bytes(read_bytes(dir / "tool.bak"), original));
    }
}

} // namespace

// slotpatch.exe killed outright at moments spread over its run, the names a
// killed run leaves built by hand, and the target changed by another
// program between the pass and the switch, all as Windows processes on
// real files (under Wine here).
//
// ReplaceFileW renames twice: a run killed between the two leaves the
// target name empty, the original under the backup name and the complete
// new file under its ready name (.slotpatch-<digest>.<identity of the
// original>.ready), which the next run moves to the target name. Wine
// carries out a killed run's last rename up to about a second after the
// process is reported ended, so the tests wait until the names stop
// changing before they look.
#include "cli_support.h"
#include "held_open.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <windows.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t MIB = 1024 * 1024;
// Large enough that the pass, and the syncs after it, take a while.
constexpr std::size_t LARGE_SIZE = 48 * MIB;
const std::string OLDER = "older backup";
const std::string FIRST = "C:\\first";
const std::string DEFS = "C:\\lib\\defs";

// A slot every MiB: 47 notices, less than the C runtime's buffer, so that
// they come out together at the end of the pass.
std::vector<std::size_t> large_slots() {
    std::vector<std::size_t> slots;
    for (std::size_t at = 4096; at + 4096 < LARGE_SIZE; at += MIB) {
        slots.push_back(at);
    }
    return slots;
}

bool is_work_file(const std::string& name) {
    return name.rfind(".slotpatch-", 0) == 0;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names of the run's work files in `directory`.
std::vector<std::string> work_files(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (is_work_file(name)) {
            names.push_back(name);
        }
    }
    return names;
}

// Every name in `directory` with its size.
std::map<std::string, std::uintmax_t> listing(const fs::path& directory) {
    std::map<std::string, std::uintmax_t> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        std::error_code size_error;
        const std::uintmax_t size = entry.file_size(size_error);
        names[entry.path().filename().string()] = size_error ? 0 : size;
    }
    return names;
}

// Waits until the names and sizes in `directory` have stayed the same for
// `quiet`; how long that took.
Clock::duration wait_until_settled(const fs::path& directory, Clock::duration quiet = 1500ms) {
    const auto start = Clock::now();
    auto last = listing(directory);
    auto since = Clock::now();
    while (Clock::now() - since < quiet && Clock::now() - start < 30s) {
        std::this_thread::sleep_for(50ms);
        auto now = listing(directory);
        if (now != last) {
            last = std::move(now);
            since = Clock::now();
        }
    }
    return Clock::now() - start;
}

// The identity of `file` in the form slotpatch.exe puts into a ready
// file's name (main.cpp, WorkNames::ready_for): the 128-bit file ID in hex
// where its high half is not 0, else its low half, in 16 digits.
std::string id_hex(const fs::path& file) {
    const HANDLE handle = CreateFileW(
        file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + file.string());
    }
    unsigned long long low = 0;
    unsigned long long high = 0;
    FILE_ID_INFO id {};
    BY_HANDLE_FILE_INFORMATION information {};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        for (int i = 7; i >= 0; --i) {
            low = (low << 8) | id.FileId.Identifier[i];
            high = (high << 8) | id.FileId.Identifier[i + 8];
        }
    } else if (GetFileInformationByHandle(handle, &information)) {
        low = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
              information.nFileIndexLow;
    }
    CloseHandle(handle);
    char text[40];
    if (high != 0) {
        std::snprintf(text, sizeof text, "%016llx%016llx", high, low);
    } else {
        std::snprintf(text, sizeof text, "%016llx", low);
    }
    return text;
}

// The start of the work names of a target whose last part is `name`
// (main.cpp, work_names_for): ".slotpatch-", an FNV-1a digest of the name
// in lower case, and a dot.
std::string work_stem(const std::string& name) {
    unsigned long long digest = 14695981039346656037ULL;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char stem[32];
    std::snprintf(stem, sizeof stem, ".slotpatch-%016llx.", digest);
    return stem;
}

class KilledRun : public CliTest {
protected:
    fs::path target() const {
        return dir / "tool.exe";
    }
    fs::path backup() const {
        return dir / "tool.bak";
    }
    void clear() const {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
            fs::remove_all(entry.path());
        }
    }
    // Waits until `seen` holds or the run has ended; true for the first.
    static bool wait_for(ChildProcess& child, const std::function<bool()>& seen) {
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            if (seen()) {
                return true;
            }
            if (child.has_ended()) {
                return false;
            }
        }
        return false;
    }
    bool has_work_file_ending(const std::string& end) const {
        for (const std::string& name : work_files(dir.path())) {
            if (ends_with(name, end)) {
                return true;
            }
        }
        return false;
    }
};

// --- Killed at moments spread over the run -----------------------------------

// What the names held once a killed run's last rename was done.
enum State { UNCHANGED, BETWEEN_THE_MOVES, COMPLETE, BROKEN, STATE_COUNT };
const char* const STATE_NAMES[] = {"unchanged", "between_the_moves", "complete", "broken"};

// Killed outright at moments spread over its run, a run leaves the original
// under the target name or the backup name: the target and the older
// backup as they were, or the switch done, or (killed between
// ReplaceFileW's two renames) the target name empty, the original under
// the backup name and the complete new file under its ready name. The next
// run finishes or undoes what it left, never finishes a partial new file,
// and completes. Half the kills are spread from the start of the pass to
// past the end of the run, half come as soon as the ready name is seen,
// just before the switch.
TEST_F(KilledRun, NamesHoldTheOriginalAndTheNextRunCompletes) {
    const std::vector<std::size_t> slots = large_slots();
    const std::string original = with_slots(LARGE_SIZE, slots);
    const std::string first = patched(original, slots, FIRST);
    const std::string after_unchanged = patched(original, slots, DEFS);
    const std::string after_first = patched(first, slots, DEFS);
    const auto restore = [&] {
        clear();
        write_bytes(target(), original);
        write_bytes(backup(), OLDER);
    };

    // How long a run takes from its new file to its end, to spread the kills.
    restore();
    Clock::duration run_time {};
    {
        ChildProcess whole = start_slotpatch({"tool.exe", FIRST});
        ASSERT_TRUE(wait_for(whole, [&] { return !work_files(dir.path()).empty(); }));
        const auto start = Clock::now();
        ASSERT_EQ(whole.wait().status, 0);
        run_time = Clock::now() - start;
    }

    constexpr int SPREAD = 10;
    constexpr int AT_READY = 8;
    std::array<int, STATE_COUNT> seen {};
    int finished_first = 0;
    int new_file_left = 0;
    int ready_file_left = 0;
    Clock::duration longest_settling {};
    for (int round = 0; round < SPREAD + AT_READY; ++round) {
        restore();
        ChildProcess child = start_slotpatch({"tool.exe", FIRST});
        // Killed only once it runs: Wine can wedge when a process is killed
        // while Wine is still starting it.
        bool caught = false;
        std::string when;
        if (round < SPREAD) {
            caught = wait_for(child, [&] { return !work_files(dir.path()).empty(); });
            const auto delay = run_time * 11 * round / (10 * (SPREAD - 1));
            std::this_thread::sleep_for(delay);
            when = std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
                   " ms after the new file";
        } else {
            caught = wait_for(child, [&] { return has_work_file_ending(".ready"); });
            std::this_thread::sleep_for(std::chrono::milliseconds(round - SPREAD));
            when = std::to_string(round - SPREAD) + " ms after the ready name";
        }
        child.kill_now();
        const RunResult killed = child.wait();
        const Clock::duration settling = wait_until_settled(dir.path());
        longest_settling = std::max(longest_settling, settling);

        const std::vector<std::string> left = work_files(dir.path());
        bool ready_whole = false;
        bool new_left = false;
        for (const std::string& name : left) {
            if (ends_with(name, ".ready")) {
                ready_whole = compare_file(dir / name, first) == FileMatch::same;
            } else if (ends_with(name, ".new")) {
                new_left = true;
            }
        }
        const FileMatch target_is = compare_file(target(), original);
        const bool backup_older = compare_file(backup(), OLDER) == FileMatch::same;
        const bool backup_original = compare_file(backup(), original) == FileMatch::same;
        State state = BROKEN;
        if (target_is == FileMatch::same && backup_older) {
            state = UNCHANGED;
        } else if (target_is == FileMatch::missing && backup_original && ready_whole) {
            state = BETWEEN_THE_MOVES;
        } else if (compare_file(target(), first) == FileMatch::same && backup_original &&
                   left.empty()) {
            state = COMPLETE;
        }
        ++seen[state];
        new_file_left += new_left ? 1 : 0;
        ready_file_left += ready_whole ? 1 : 0;
        std::ostringstream where;
        where << "round " << round << ", killed " << when << ", status " << killed.status << ", "
              << STATE_NAMES[state] << ": target " << compare_file(target(), first)
              << " (first patch), backup " << compare_file(backup(), original)
              << " (original), work files " << left.size() << "\n"
              << killed.err;
        ASSERT_NE(state, BROKEN) << where.str();
        ASSERT_TRUE(caught || killed.status == 0) << where.str();
        if (killed.status == 0) {
            ++finished_first;
            ASSERT_EQ(state, COMPLETE) << where.str();
        }

        const RunResult next = slotpatch({"tool.exe", DEFS});
        ASSERT_EQ(next.status, 0) << where.str() << "\nnext run: " << next.err;
        ASSERT_EQ(next.err, "") << where.str();
        // A partial new file is never finished: after an unchanged state
        // the next run patched the original itself.
        const std::string& expected = state == UNCHANGED ? after_unchanged : after_first;
        ASSERT_TRUE(same_bytes(read_bytes(target()), expected)) << where.str();
        ASSERT_TRUE(same_bytes(read_bytes(backup()), state == UNCHANGED ? original : first))
            << where.str();
        ASSERT_EQ(work_files(dir.path()), std::vector<std::string>()) << where.str();
    }
    report_figures(
        "kills of a run on a 48 MiB target",
        {{"run_time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count()},
         {"rounds", SPREAD + AT_READY},
         {"finished_first", finished_first},
         {"unchanged", seen[UNCHANGED]},
         {"between_the_moves", seen[BETWEEN_THE_MOVES]},
         {"complete", seen[COMPLETE]},
         {"new_file_left", new_file_left},
         {"ready_file_left", ready_file_left},
         {"longest_settling_ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(longest_settling).count()}});
    // Timing decides which states the kills meet; the first rounds come
    // during the pass, so some left the names unchanged.
    EXPECT_GT(seen[UNCHANGED], 0);
}

// --- What a killed run leaves, built by hand ----------------------------------

struct Leftover {
    std::string name;
    // Lays out the names in the directory, given the original and the
    // complete patch made from it.
    std::function<void(const fs::path&, const std::string&, const std::string&)> setup;
    int status;
    const char* err;
    // What the target and the backup hold afterwards: "original", "first"
    // (the patch a killed run made), "again" (that patch patched again),
    // "patched" (the original patched by the next run), or "" for nothing.
    const char* target;
    const char* backup;
};

class KilledRunLeftover : public KilledRun, public ::testing::WithParamInterface<Leftover> {};

// A work name of the target tool.exe in `directory`.
fs::path work_name(const fs::path& directory, const std::string& rest) {
    return directory / (work_stem("tool.exe") + rest);
}

// The name of the ready file made from the original that `original` holds.
fs::path ready_of(const fs::path& original) {
    return work_name(original.parent_path(), id_hex(original) + ".ready");
}

TEST_P(KilledRunLeftover, IsFinishedOrUndoneByTheNextRun) {
    const Leftover& c = GetParam();
    const std::vector<std::size_t> slots = {100, 40000};
    const std::string original = with_slots(64 * 1024, slots);
    const std::string first = patched(original, slots, FIRST);
    const std::map<std::string, std::string> contents = {
        {"original", original},
        {"first", first},
        {"again", patched(first, slots, DEFS)},
        {"patched", patched(original, slots, DEFS)}};
    c.setup(dir.path(), original, first);

    const RunResult run = slotpatch({"tool.exe", DEFS});

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err == nullptr ? "" : line(c.err));
    for (const auto& [name, expected] : {std::pair {target(), c.target}, {backup(), c.backup}}) {
        SCOPED_TRACE(name.string());
        if (*expected == '\0') {
            EXPECT_EQ(compare_file(name, ""), FileMatch::missing);
        } else {
            EXPECT_TRUE(same_bytes(read_bytes(name), contents.at(expected))) << expected;
        }
    }
    EXPECT_EQ(work_files(dir.path()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    States, KilledRunLeftover,
    ::testing::Values(
        // Killed between ReplaceFileW's two renames: the switch is finished,
        // then the run patches what it put in place.
        Leftover {"BetweenTheMoves",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.bak", original);
                      write_bytes(ready_of(d / "tool.bak"), first);
                  },
                  0, nullptr, "again", "first"},
        // Killed in the pass: the partial new file goes.
        Leftover {"PartialNewFile",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.exe", original);
                      write_bytes(d / "tool.bak", OLDER);
                      write_bytes(work_name(d, "new"), first.substr(0, 1000));
                  },
                  0, nullptr, "patched", "original"},
        // A partial new file is never put under the target name, even
        // where that is empty.
        Leftover {"PartialNewFileTargetMissing",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.bak", original);
                      write_bytes(work_name(d, "new"), first.substr(0, 1000));
                  },
                  1, "tool.exe: No such file or directory", "", "original"},
        // Killed after its ready name, before the switch: the target is as it
        // was, and the ready file goes.
        Leftover {"ReadyBeforeTheSwitch",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.exe", original);
                      write_bytes(d / "tool.bak", OLDER);
                      write_bytes(ready_of(d / "tool.exe"), first);
                  },
                  0, nullptr, "patched", "original"},
        // A ready file made from another file than the one under the backup
        // name is not put in place.
        Leftover {"ReadyOfAnotherOriginal",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.bak", original);
                      write_bytes(d / "another", "another file");
                      write_bytes(ready_of(d / "another"), first);
                  },
                  1, "tool.exe: No such file or directory", "", "original"}),
    CaseName {});

// --- The switch stopped between its two renames -----------------------------

// Another program (a virus scanner, say) keeps opening the run's ready file
// without delete sharing. Where it has the file open at the moment
// ReplaceFileW would rename it to the target name, after the original has
// gone to the backup name, the run puts the original back and its line
// says so: the older backup is gone, the target holds its original content.
// Where it has the file open earlier, nothing moved and the line says no
// more than the reason. Every line is checked against the names; the
// figures say how often each came.
TEST_F(KilledRun, SwitchStoppedBetweenItsMovesSaysWhatItLeft) {
    const std::vector<std::size_t> slots = {100, 5000};
    const std::string original = with_slots(16 * 1024, slots);
    const std::string patch = patched(original, slots, DEFS);
    constexpr int ROUNDS = 40;
    int switched = 0, unchanged = 0, put_back = 0, ready_left = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        clear();
        write_bytes(target(), original);
        write_bytes(backup(), OLDER);
        const fs::path ready = ready_of(target());
        const std::string ready_name = ready.filename().string();
        RunResult run;
        {
            const KeepsOpening scanner(ready);
            run = slotpatch({"tool.exe", DEFS});
        }
        if (run.status == 0) {
            ++switched;
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(same_bytes(read_bytes(target()), patch));
            EXPECT_TRUE(same_bytes(read_bytes(backup()), original));
            EXPECT_EQ(work_files(dir.path()), std::vector<std::string>());
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(same_bytes(read_bytes(target()), original));
        // The run deletes its ready file at the end; the scanner may hold it
        // just then too, and the run says so in a second line.
        std::string err = run.err;
        const std::string left_line = line(ready_name + ": Permission denied");
        if (fs::exists(ready)) {
            ++ready_left;
            ASSERT_TRUE(ends_with(err, left_line)) << run.err;
            err.resize(err.size() - left_line.size());
            EXPECT_TRUE(same_bytes(read_bytes(ready), patch));
        }
        if (fs::exists(backup())) {
            ++unchanged;
            EXPECT_EQ(err, line(ready_name + ": Permission denied"));
            EXPECT_EQ(read_bytes(backup()), OLDER);
        } else {
            ++put_back;
            EXPECT_EQ(err, line(ready_name + ": Permission denied (the older tool.bak is gone; "
                                             "tool.exe holds its original content)"));
        }
    }
    report_figures("runs with a scanner on the ready file",
                   {{"rounds", ROUNDS},
                    {"switched", switched},
                    {"unchanged", unchanged},
                    {"stopped_between_the_moves", put_back},
                    {"ready_file_left", ready_left}});
}

// --- Changed between the pass and the switch -----------------------------------

// A named pipe for a run's standard output, read by the test as the run
// writes: the notices come out at the end of the pass.
class NoticePipe {
public:
    NoticePipe() {
        static int counter = 0;
        name_ = L"\\\\.\\pipe\\slotpatch-notices-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter);
        pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 0, 1 << 16, 0, nullptr);
    }
    ~NoticePipe() {
        if (pipe_ != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe_);
        }
    }
    NoticePipe(const NoticePipe&) = delete;
    NoticePipe& operator=(const NoticePipe&) = delete;

    bool ok() const {
        return pipe_ != INVALID_HANDLE_VALUE;
    }
    fs::path name() const {
        return name_;
    }
    // Reads until `text` holds at least `size` bytes or the writer is gone.
    void read_until(std::string& text, std::size_t size) const {
        char chunk[4096];
        DWORD got = 0;
        while (text.size() < size && ReadFile(pipe_, chunk, sizeof chunk, &got, nullptr)) {
            text.append(chunk, got);
        }
    }

private:
    std::wstring name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

struct Change {
    std::string name;
    // Changes the target; false when it could not.
    bool (*change)(const fs::path& target);
    // The target's bytes after the change, from the original's.
    std::string (*result)(const std::string& original);
};

const std::string APPENDED(4096, 'A');
const std::string REPLACEMENT = "another program's file";

class ChangedAfterThePass : public KilledRun, public ::testing::WithParamInterface<Change> {};

// Another program replaces, appends to or truncates the target after the
// pass, while the run syncs the original and its new file: the run's last
// look before the switch finds it, and the run fails with nothing changed
// and nothing left. A round in which the run got to its switch first (the
// change then came too late to matter, or landed on the new target) says
// nothing and is tried again; only the rounds in which the change landed
// first count.
TEST_P(ChangedAfterThePass, FailsWithNothingChanged) {
    const std::vector<std::size_t> slots = large_slots();
    const std::string original = with_slots(LARGE_SIZE, slots);
    const std::string changed = GetParam().result(original);
    const std::string notices = found_lines(slots.size());
    constexpr int ROUNDS = 6;
    int landed_first = 0;
    int during_switch = 0;
    int too_late = 0;
    for (int round = 0; round < ROUNDS && landed_first < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        clear();
        write_bytes(target(), original);
        write_bytes(backup(), OLDER);
        const NoticePipe pipe;
        ASSERT_TRUE(pipe.ok()) << GetLastError();
        RunOptions options;
        options.stdout_file = pipe.name();
        ChildProcess child = start_slotpatch({"tool.exe", DEFS}, options);
        std::string out;
        pipe.read_until(out, notices.size());
        ASSERT_EQ(out, notices) << child.wait().err;
        ASSERT_TRUE(GetParam().change(target()));
        pipe.read_until(out, SIZE_MAX);
        const RunResult run = child.wait();
        ASSERT_FALSE(run.timed_out);
        wait_until_settled(dir.path(), 200ms);
        ASSERT_EQ(work_files(dir.path()), std::vector<std::string>()) << run.err;
        if (run.status == 0) {
            ++too_late;
            continue;
        }
        ASSERT_EQ(run.status, 1) << run.err;
        if (run.err == line("tool.exe: changed during the run (the older tool.bak is gone; "
                            "tool.exe holds its original content)")) {
            // Between the last look and ReplaceFileW: the file that took the
            // target name went to the backup name, and got the target name
            // back.
            ++during_switch;
            EXPECT_TRUE(same_bytes(read_bytes(target()), changed));
            EXPECT_EQ(compare_file(backup(), ""), FileMatch::missing);
            continue;
        }
        ASSERT_EQ(run.err, line("tool.exe: changed during the run"));
        ++landed_first;
        EXPECT_TRUE(same_bytes(read_bytes(target()), changed));
        EXPECT_EQ(read_bytes(backup()), OLDER);
    }
    report_figures("target " + GetParam().name + " after the pass",
                   {{"landed_first", landed_first},
                    {"during_the_switch", during_switch},
                    {"too_late", too_late}});
    EXPECT_GT(landed_first, 0) << "in " << ROUNDS << " rounds the run always switched first";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedAfterThePass,
    ::testing::Values(
        Change {"Appended",
                [](const fs::path& target) {
                    const HANDLE file =
                        CreateFileW(target.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
                    DWORD written = 0;
                    const bool ok =
                        file != INVALID_HANDLE_VALUE &&
                        WriteFile(file, APPENDED.data(), static_cast<DWORD>(APPENDED.size()),
                                  &written, nullptr) &&
                        written == APPENDED.size();
                    CloseHandle(file);
                    return ok;
                },
                [](const std::string& original) { return original + APPENDED; }},
        Change {"Truncated",
                [](const fs::path& target) {
                    std::error_code error;
                    fs::resize_file(target, LARGE_SIZE / 2, error);
                    return !error;
                },
                [](const std::string& original) { return original.substr(0, LARGE_SIZE / 2); }},
        // Renamed over the target, as an installer puts a new version in
        // place; Windows replaces no open file, so this waits, if it must,
        // until the run has closed the target.
        Change {"Replaced",
                [](const fs::path& target) {
                    const fs::path other = target.parent_path() / "other";
                    write_bytes(other, REPLACEMENT);
                    const auto deadline = Clock::now() + 10s;
                    while (!MoveFileExW(other.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                        if (GetLastError() != ERROR_ACCESS_DENIED &&
                            GetLastError() != ERROR_SHARING_VIOLATION) {
                            return false;
                        }
                        if (Clock::now() > deadline) {
                            return false;
                        }
                    }
                    return true;
                },
                [](const std::string&) { return REPLACEMENT; }}),
    CaseName {});

} // namespace

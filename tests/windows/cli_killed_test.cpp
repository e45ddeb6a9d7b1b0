// slotpatch.exe killed outright at moments spread over its run, the names a
// killed run leaves built by hand, and the target changed by another
// program between the pass and the switch, all as Windows processes on
// real files (under Wine here).
//
// A run writes its new file under .slotpatch-<digest>.part beside the
// target, with its record under .intent, and renames the complete file to
// .done before the switch. ReplaceFileW renames twice: a run killed
// between the two leaves the target name empty, the original under the
// backup name and the complete new file under .done, which the next run
// moves to the target name on the proof of the record. Wine
// carries out a killed run's last rename up to about a second after the
// process is reported ended, so the tests wait until the names stop
// changing before they look.
#include "cli_support.h"
#include "held_open.h"

#include <algorithm>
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

const std::string OLDER = "older backup";
const std::string FIRST = "C:\\first";
const std::string DEFS = "C:\\lib\\defs";

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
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

// A file's identity as slotpatch.exe takes it (handle_windows.cpp, id_of):
// the volume and the 128-bit file ID where the system gives them, else the
// volume serial number and the 64-bit file index.
struct FileIdentity {
    unsigned long long volume = 0;
    unsigned long long high = 0;
    unsigned long long low = 0;
};

FileIdentity identity_of(const fs::path& file) {
    const HANDLE handle = CreateFileW(
        file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + file.string());
    }
    FileIdentity identity;
    FILE_ID_INFO id {};
    BY_HANDLE_FILE_INFORMATION information {};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        identity.volume = id.VolumeSerialNumber;
        for (int i = 7; i >= 0; --i) {
            identity.low = (identity.low << 8) | id.FileId.Identifier[i];
            identity.high = (identity.high << 8) | id.FileId.Identifier[i + 8];
        }
    } else if (GetFileInformationByHandle(handle, &information)) {
        identity.volume = information.dwVolumeSerialNumber;
        identity.low = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
                       information.nFileIndexLow;
    } else {
        CloseHandle(handle);
        throw std::runtime_error("cannot look at " + file.string());
    }
    CloseHandle(handle);
    return identity;
}

// The identity in the form an older slotpatch put into its ready file's
// name: the 128-bit file ID in hex where its high half is not 0, else its
// low half, in 16 digits.
std::string older_id_hex(const fs::path& file) {
    const FileIdentity id = identity_of(file);
    char text[40];
    if (id.high != 0) {
        std::snprintf(text, sizeof text, "%016llx%016llx", id.high, id.low);
    } else {
        std::snprintf(text, sizeof text, "%016llx", id.low);
    }
    return text;
}

// A run's record as slotpatch.exe writes it (run_record.cpp): the last parts
// of the target's and the backup's names in hex, then the identities of
// the backup's directory, of the original and of the new file.
std::string record_text(const std::string& target, const std::string& backup,
                        const fs::path& backup_directory, const fs::path& original,
                        const fs::path& made) {
    std::ostringstream text;
    text << "slotpatch intent 1\n" << std::hex;
    for (const auto& [field, name] : {std::pair {"target", &target}, {"backup", &backup}}) {
        text << field << ' ';
        for (const char c : *name) {
            text << static_cast<int>(static_cast<unsigned char>(c) >> 4)
                 << static_cast<int>(static_cast<unsigned char>(c) & 15);
        }
        text << '\n';
    }
    for (const auto& [field, file] : {std::pair {"backup-directory", &backup_directory},
                                      {"original", &original},
                                      {"made", &made}}) {
        const FileIdentity id = identity_of(*file);
        text << field << ' ' << id.volume << ' ' << id.high << ' ' << id.low << '\n';
    }
    text << "end\n";
    return text.str();
}

// The start of the work names of a target whose last part is `name`
// (derived_names.cpp, work_names_for): ".slotpatch-", an FNV-1a digest of the name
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

// What the names held once a killed run's last rename was done.
enum State { UNCHANGED, BETWEEN_THE_MOVES, COMPLETE, BROKEN, STATE_COUNT };
const char* const STATE_NAMES[] = {"unchanged", "between_the_moves", "complete", "broken"};

// What a killed run left in the directory.
struct KillLeft {
    std::vector<std::string> work; // the work files
    bool ready_whole = false;      // the complete new file under the ready name
    bool new_left = false;         // a new file under its first name
    bool only_record = false;      // the record and nothing else
    State state = BROKEN;
};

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
    // The state a run killed while putting `first` in place of `original`
    // left, with its work files.
    KillLeft what_the_kill_left(const std::string& original, const std::string& first) const {
        KillLeft left;
        left.work = work_files(dir.path());
        for (const std::string& name : left.work) {
            if (ends_with(name, ".done")) {
                left.ready_whole = compare_file(dir / name, first) == FileMatch::same;
            } else if (ends_with(name, ".part")) {
                left.new_left = true;
            }
        }
        const FileMatch target_is = compare_file(target(), original);
        const bool backup_older = compare_file(backup(), OLDER) == FileMatch::same;
        const bool backup_original = compare_file(backup(), original) == FileMatch::same;
        left.only_record = left.work == std::vector<std::string> {work_stem("tool.exe") + "intent"};
        if (target_is == FileMatch::same && backup_older) {
            left.state = UNCHANGED;
        } else if (target_is == FileMatch::missing && backup_original && left.ready_whole) {
            left.state = BETWEEN_THE_MOVES;
        } else if (compare_file(target(), first) == FileMatch::same && backup_original &&
                   (left.work.empty() || left.only_record)) {
            left.state = COMPLETE;
        }
        return left;
    }
};

// --- Killed at moments spread over the run -----------------------------------

// Killed outright at moments spread over its run, a run leaves the original
// under the target name or the backup name: the target and the older
// backup as they were, or the switch done, or (killed between
// ReplaceFileW's two renames) the target name empty, the original under
// the backup name and the complete new file under its ready name (.done).
// A run killed after its switch, just before it removed its record, leaves
// only the record: that is complete too. The next run finishes or undoes
// what it left, never finishes a partial new file, and completes. Half the
// kills are spread from the start of the pass to past the end of the run,
// half come as soon as the ready name is seen, just before the switch.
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
    int only_record_left = 0;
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
            caught = wait_for(child, [&] { return has_work_file_ending(".done"); });
            std::this_thread::sleep_for(std::chrono::milliseconds(round - SPREAD));
            when = std::to_string(round - SPREAD) + " ms after the ready name";
        }
        child.kill_now();
        const RunResult killed = child.wait();
        const Clock::duration settling = wait_until_settled(dir.path());
        longest_settling = std::max(longest_settling, settling);

        const KillLeft kill_left = what_the_kill_left(original, first);
        const std::vector<std::string>& left = kill_left.work;
        const State state = kill_left.state;
        ++seen[state];
        new_file_left += kill_left.new_left ? 1 : 0;
        ready_file_left += kill_left.ready_whole ? 1 : 0;
        only_record_left += state == COMPLETE && kill_left.only_record ? 1 : 0;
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
            ASSERT_TRUE(left.empty()) << where.str();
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
         {"only_record_left", only_record_left},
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
    std::string err; // the line, without its end
    // What the target and the backup hold afterwards: "original", "older"
    // (the older backup), "first" (the patch a killed run made), "again"
    // (that patch patched again), "patched" (the original patched by the
    // next run), or "" for nothing.
    const char* target;
    const char* backup;
    // The work names (after the stem) left as they were; the others are
    // gone.
    std::vector<std::string> left;
};

// In a Leftover's line and names left: an older slotpatch's ready name of
// the target, whose identity is known only once the target is written.
const std::string OLDER_READY = "{older ready}";

std::string with_older_ready(std::string text, const fs::path& target) {
    const std::size_t at = text.find(OLDER_READY);
    if (at != std::string::npos) {
        text.replace(at, OLDER_READY.size(), older_id_hex(target) + ".ready");
    }
    return text;
}

class KilledRunLeftover : public KilledRun, public ::testing::WithParamInterface<Leftover> {};

// A work name of the target tool.exe in `directory`.
fs::path work_name(const fs::path& directory, const std::string& rest) {
    return directory / (work_stem("tool.exe") + rest);
}

// The record of a run on `target` in `directory` that read `original` and
// made `made`, with the backup tool.bak beside it, under tool.exe's record
// name.
void write_record(const fs::path& directory, const std::string& original, const std::string& made,
                  const std::string& target = "tool.exe") {
    write_bytes(work_name(directory, "intent"),
                record_text(target, "tool.bak", directory, directory / original, directory / made));
}

// A partial new file under .part.
void write_part(const fs::path& directory, const std::string& first) {
    write_bytes(work_name(directory, "part"), first.substr(0, 1000));
}

// The target and the older backup as a run found them.
void write_unchanged(const fs::path& directory, const std::string& original) {
    write_bytes(directory / "tool.exe", original);
    write_bytes(directory / "tool.bak", OLDER);
}

// The bytes of every work file in `directory`.
std::map<std::string, std::string> work_contents(const fs::path& directory) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : work_files(directory)) {
        contents[name] = read_bytes(directory / name);
    }
    return contents;
}

TEST_P(KilledRunLeftover, IsFinishedOrUndoneByTheNextRun) {
    const Leftover& c = GetParam();
    const std::vector<std::size_t> slots = {100, 40000};
    const std::string original = with_slots(64 * 1024, slots);
    const std::string first = patched(original, slots, FIRST);
    const std::map<std::string, std::string> contents = {
        {"original", original},
        {"older", OLDER},
        {"first", first},
        {"again", patched(first, slots, DEFS)},
        {"patched", patched(original, slots, DEFS)}};
    c.setup(dir.path(), original, first);
    const std::map<std::string, std::string> before = work_contents(dir.path());

    const RunResult run = slotpatch({"tool.exe", DEFS});

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err.empty() ? "" : line(with_older_ready(c.err, target())));
    for (const auto& [name, expected] : {std::pair {target(), c.target}, {backup(), c.backup}}) {
        SCOPED_TRACE(name.string());
        if (*expected == '\0') {
            EXPECT_EQ(compare_file(name, ""), FileMatch::missing);
        } else {
            EXPECT_TRUE(same_bytes(read_bytes(name), contents.at(expected))) << expected;
        }
    }
    std::map<std::string, std::string> left;
    for (const std::string& rest : c.left) {
        const std::string name = work_stem("tool.exe") + with_older_ready(rest, target());
        ASSERT_EQ(before.count(name), 1u) << name;
        left[name] = before.at(name);
    }
    EXPECT_EQ(work_contents(dir.path()), left);
}

// The line that refuses the work name `rest` of tool.exe for `reason`.
std::string refusal(const std::string& rest, const std::string& reason) {
    return work_stem("tool.exe") + rest + ": " + reason;
}

const std::string NOT_SHOWN =
    "not shown to be what a killed run on this target left, so not touched";
const std::string OLDER_NAME = "work name of an older slotpatch, so not touched";

INSTANTIATE_TEST_SUITE_P(
    States, KilledRunLeftover,
    ::testing::Values(
        // Killed between ReplaceFileW's two renames: the switch is finished,
        // then the run patches what it put in place.
        Leftover {"BetweenTheMoves",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.bak", original);
                      write_bytes(work_name(d, "done"), first);
                      write_record(d, "tool.bak", work_name(d, "done").filename().string());
                  },
                  0,
                  "",
                  "again",
                  "first",
                  {}},
        // Killed in the pass: the partial new file goes, and its record.
        Leftover {"PartialNewFile",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_unchanged(d, original);
                      write_part(d, first);
                      write_record(d, "tool.exe", work_name(d, "part").filename().string());
                  },
                  0,
                  "",
                  "patched",
                  "original",
                  {}},
        // Killed before its record was written: a partial new file alone
        // goes too.
        Leftover {"PartialNewFileBeforeItsRecord",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_unchanged(d, original);
                      write_part(d, first);
                  },
                  0,
                  "",
                  "patched",
                  "original",
                  {}},
        // Killed while it wrote its record: the record cut short goes with the
        // partial new file.
        Leftover {"RecordCutShort",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_unchanged(d, original);
                      write_part(d, first);
                      write_bytes(work_name(d, "intent"), "slotpatch intent 1\ntarget 74");
                  },
                  0,
                  "",
                  "patched",
                  "original",
                  {}},
        // A partial new file is never put under the target name, even
        // where that is empty.
        Leftover {"PartialNewFileTargetMissing",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.bak", original);
                      write_part(d, first);
                      write_record(d, "tool.bak", work_name(d, "part").filename().string());
                  },
                  1,
                  "tool.exe: No such file or directory",
                  "",
                  "original",
                  {}},
        // Killed after its ready name, before the switch: the target is as it
        // was, and the ready file goes.
        Leftover {"ReadyBeforeTheSwitch",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_unchanged(d, original);
                      write_bytes(work_name(d, "done"), first);
                      write_record(d, "tool.exe", work_name(d, "done").filename().string());
                  },
                  0,
                  "",
                  "patched",
                  "original",
                  {}},
        // Killed after its switch, before it removed its record: the record
        // goes.
        Leftover {"OnlyTheRecord",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.exe", first);
                      write_bytes(d / "tool.bak", original);
                      write_record(d, "tool.bak", "tool.exe");
                  },
                  0,
                  "",
                  "again",
                  "first",
                  {}},
        // After an exchange of the names (a switch ReplaceFileW does not make,
        // but the record allows): the original goes on to the backup name.
        Leftover {"AfterAnExchange",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.exe", first);
                      write_bytes(d / "tool.bak", OLDER);
                      write_bytes(work_name(d, "done"), original);
                      write_record(d, work_name(d, "done").filename().string(), "tool.exe");
                  },
                  0,
                  "",
                  "again",
                  "first",
                  {}},
        // A ready file made from another file than the one under the backup
        // name is not put in place, nor taken away.
        Leftover {"ReadyOfAnotherOriginal",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_bytes(d / "tool.bak", original);
                      write_bytes(d / "another", "another file");
                      write_bytes(work_name(d, "done"), first);
                      write_record(d, "another", work_name(d, "done").filename().string());
                  },
                  1,
                  refusal("done", NOT_SHOWN),
                  "",
                  "original",
                  {"done", "intent"}},
        // A ready file without a record could be anybody's.
        Leftover {"ReadyWithoutARecord",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_unchanged(d, original);
                      write_bytes(work_name(d, "done"), first);
                  },
                  1,
                  refusal("done", NOT_SHOWN),
                  "original",
                  "older",
                  {"done"}},
        // The names an older slotpatch worked under are not this one's to
        // settle.
        Leftover {"OlderNewFile",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_unchanged(d, original);
                      write_bytes(work_name(d, "new"), first.substr(0, 1000));
                  },
                  1,
                  refusal("new", OLDER_NAME),
                  "original",
                  "older",
                  {"new"}},
        // An older ready name: its identity is the target's.
        Leftover {"OlderReadyFile",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_unchanged(d, original);
                      write_bytes(work_name(d, older_id_hex(d / "tool.exe") + ".ready"), first);
                  },
                  1,
                  refusal(OLDER_READY, OLDER_NAME),
                  "original",
                  "older",
                  {OLDER_READY}},
        // A record of a run on another target under this target's record
        // name (a digest shared by two names) leaves both untouched.
        Leftover {"RecordOfAnotherTarget",
                  [](const fs::path& d, const std::string& original, const std::string& first) {
                      write_unchanged(d, original);
                      write_bytes(work_name(d, "done"), first);
                      write_record(d, "tool.exe", work_name(d, "done").filename().string(),
                                   "other.exe");
                  },
                  1,
                  refusal("intent", "left by a run on another name, so not touched"),
                  "original",
                  "older",
                  {"done", "intent"}}),
    CaseName {});

// --- The switch stopped between its two renames -----------------------------

// Another program (a virus scanner, say) keeps opening the run's ready file
// (.done) without delete sharing. Where it has the file open at the moment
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
        const fs::path ready = work_name(dir.path(), "done");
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
        // The run deletes its ready file at the end, then its record; the
        // scanner may hold the ready file just then too, and the run says so
        // in a second line and keeps the record, which tells the next run
        // what the ready file is.
        std::string err = run.err;
        const std::string left_line = line(ready_name + ": Permission denied");
        std::vector<std::string> left;
        if (fs::exists(ready)) {
            ++ready_left;
            ASSERT_TRUE(ends_with(err, left_line)) << run.err;
            err.resize(err.size() - left_line.size());
            EXPECT_TRUE(same_bytes(read_bytes(ready), patch));
            left = {work_stem("tool.exe") + "done", work_stem("tool.exe") + "intent"};
        }
        EXPECT_EQ(work_files(dir.path()), left);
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

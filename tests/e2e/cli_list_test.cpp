// slotpatch --list=TARGET: one line per slot, read only. Built for every
// system: under Wine the same bytes must give the same lines (the test
// process reads them from a pipe, in the ANSI code page 1252, in which every
// byte the cases show as itself is the same byte).
#include "cli_tables.h"

#include <string>
#include <vector>

namespace {

const std::string MARK("\xff"
                       "Slotpatch End\xfe\x01",
                       16);
constexpr std::size_t KIB = 1024;
constexpr std::size_t REACH = 64 * KIB; // how far into a field the listing looks

// A slot as slot.h makes it: key, field of `room` bytes holding `path`
// and NULs, end mark.
std::string marked_slot(std::string_view path, std::size_t room) {
    std::string field(path);
    field.resize(room, '\0');
    return std::string(SLOT_KEY) + field + MARK;
}

// A slot without the end mark.
std::string plain_slot(std::string_view path) {
    return std::string(SLOT_KEY) + std::string(path) + std::string(1, '\0');
}

struct ListCase {
    std::string name;
    std::string bytes;
    std::string out;        // without line ends: one line per slot, '\n' between
    std::string error = {}; // the note on standard error, if any
};

// `text`'s lines, each ended as the tool ends them.
std::string lines(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out += line(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

class CliList : public CliTest, public ::testing::WithParamInterface<ListCase> {};

// The lines are as the case says, nothing changes in the directory, and the
// status is 0 even where a slot is cut short.
TEST_P(CliList, PrintsEachSlotAndChangesNothing) {
    const ListCase& c = GetParam();
    write_bytes(dir / "t.exe", c.bytes);
    const Snapshot before = snapshot(dir.path());
    const RunResult run = slotpatch({"--list=t.exe"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, lines(c.out));
    EXPECT_EQ(run.err, c.error.empty() ? "" : line("t.exe: " + c.error));
    EXPECT_EQ(snapshot(dir.path()), before);
}

const std::string PLAIN(100, 'p'); // no keyword, no NUL, no mark

INSTANTIATE_TEST_SUITE_P(
    Slots, CliList,
    ::testing::Values(
        ListCase {"NoSlot", PLAIN, ""}, ListCase {"EmptyFile", "", ""},
        ListCase {"MarkedSlot", PLAIN + marked_slot("/usr/share/app/defs", 64) + PLAIN,
                  "100 64 /usr/share/app/defs"},
        ListCase {"PlainSlot", PLAIN + plain_slot("/old/defs") + PLAIN, "100 - /old/defs"},
        // After a patch with a shorter path: the path ends at its NUL, the
        // room is the field's.
        ListCase {"ShorterPathOverALongerOne",
                  PLAIN + std::string(SLOT_KEY) + "/a" + std::string(1, '\0') + "ther/longer/path" +
                      std::string(5, '\0') + MARK,
                  "100 24 /a"},
        ListCase {"EmptyPath", marked_slot("", 1), "0 1 "},
        ListCase {"SlotsInFileOrder",
                  marked_slot("one", 8) + PLAIN + plain_slot("two") + marked_slot("three", 16),
                  "0 8 one\n140 - two\n160 16 three"},
        // Escaped: the backslash, control characters, bytes no character
        // begins with (in UTF-8, and 0x81 in code page 1252 too); shown as
        // they are: printable ASCII and "é" (UTF-8 C3 A9; in 1252 the two
        // characters those bytes are, which a pipe carries as the same bytes).
        ListCase {"BytesThatCannotBeShown", plain_slot("C:\\dir\\a b\x01\x1f\x7f\x81\xc3\xa9.defs"),
                  "0 - C:\\\\dir\\\\a b\\x01\\x1f\\x7f\\x81\xc3\xa9.defs"},
        // A keyword that starts among the bytes a one-byte path and its NUL
        // replace is no slot; one right after them is.
        ListCase {"KeywordInsideTheReplacedBytes", std::string(SLOT_KEY) + "x" + plain_slot("y"),
                  "0 - x-*-Patch-*-"},
        ListCase {"KeywordRightAfterTheReplacedBytes",
                  std::string(SLOT_KEY) + "ab" + plain_slot("in"), "0 - ab-*-Patch-*-\n18 - in"},
        // A mark after the next slot's keyword is that slot's.
        ListCase {"MarkOfTheNextSlot", plain_slot("old") + PLAIN + marked_slot("new", 8),
                  "0 - old\n120 8 new"},
        // The end mark counts where it lies wholly in the field's first
        // 64 KiB.
        ListCase {"MarkAtTheEndOfTheReach", marked_slot("far", REACH - MARK.size()),
                  "0 " + std::to_string(REACH - MARK.size()) + " far"},
        ListCase {"MarkBeyondTheReach", marked_slot("far", REACH - MARK.size() + 1), "0 - far"},
        // Cut short: the file ends in the key bytes, or before the path's
        // NUL; the line shows the bytes there are.
        ListCase {"CutInTheKeyBytes", PLAIN + std::string(SLOT_KEY.substr(0, 13)), "100 - ",
                  "the slot at offset 100 is cut short by the end of the file"},
        ListCase {"CutInThePath", PLAIN + std::string(SLOT_KEY) + "/opt/pa", "100 - /opt/pa",
                  "the slot at offset 100 is cut short by the end of the file"},
        ListCase {"NoNulInTheReach",
                  std::string(SLOT_KEY) + std::string(REACH, 'n') + std::string("\0tail", 5),
                  "0 - " + std::string(REACH, 'n'),
                  "the path of the slot at offset 0 has no NUL in its first 65536 bytes"}),
    CaseName {});

class CliListFile : public CliTest {};

// The real sample target, before and after a patch: its one slot, its room
// of 256 bytes, the path it prints.
TEST_F(CliListFile, SampleTargetBeforeAndAfterAPatch) {
    const fs::path program = sample_target_exe();
    const std::string name = "sample_target" + program.extension().string();
    fs::copy_file(program, dir / name);
    const std::string original = read_bytes(dir / name);
    const std::size_t slot = original.find(std::string(SLOT_KEY.substr(0, 12)));
    ASSERT_NE(slot, std::string::npos);
    const std::string prefix = std::to_string(slot) + " 256 ";

    RunResult run = slotpatch({"--list=" + name});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, line(prefix + "/usr/local/share/sample/defs.default"));

    ASSERT_EQ(slotpatch({name, DEFS}).status, 0);
    run = slotpatch({"--list=" + name});
    EXPECT_EQ(run.out, line(prefix + DEFS));
    EXPECT_EQ(run.err, "");

    // --host= (the sample is no DLL: its own code page, on Windows too, as
    // the host is a copy of it) and --utf-8 before --list= show it alike.
    fs::copy_file(dir / name, dir / ("host" + program.extension().string()));
    run = slotpatch({"--host=host" + program.extension().string(), "--utf-8", "--list=" + name});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, line(prefix + DEFS));
    EXPECT_EQ(run.err, "");
}

// Slots on both sides of the reader's buffer edges, in a file of several
// blocks: every one is found once, with its path.
TEST_F(CliListFile, SlotsAcrossBufferEdges) {
    std::string bytes(1024 * KIB, 'f');
    std::string expected;
    for (std::size_t at = 1000; at + 40 < bytes.size(); at += 61 * KIB + 7) {
        for (std::size_t offset : {at, at + 30}) {
            std::string path = "p";
            path += std::to_string(offset);
            bytes.replace(offset, 16 + path.size() + 1, plain_slot(path));
            expected += std::to_string(offset) + " - " + path + "\n";
        }
    }
    write_bytes(dir / "t.exe", bytes);
    const RunResult run = slotpatch({"--list=t.exe"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, lines(expected));
}

struct ListFailure {
    std::string name;
    std::vector<std::string> args;
    std::string error;
};

class CliListFails : public CliTest, public ::testing::WithParamInterface<ListFailure> {};

TEST_P(CliListFails, StatusOneWithTheLine) {
    fs::create_directory(dir / "folder");
    const Snapshot before = snapshot(dir.path());
    const RunResult run = slotpatch(GetParam().args);
    EXPECT_EQ(run.out, "");
    expect_failed_unchanged(run, GetParam().error, dir.path(), before);
}

const std::string USAGE = "usage : " + slotpatch_exe() + " quorimCommandName DefsfileFullPath";

INSTANTIATE_TEST_SUITE_P(
    Failures, CliListFails,
    ::testing::Values(
        ListFailure {"Missing", {"--list=gone.exe"}, "gone.exe: No such file or directory"},
        ListFailure {"Folder", {"--list=folder"}, "folder: Is a directory"},
        ListFailure {"NoTarget", {"--list="}, USAGE}, ListFailure {"NoValue", {"--list"}, USAGE},
        // The options before it, in their order.
        ListFailure {"Utf8ThenHost", {"--utf-8", "--host=t.exe", "--list=t.exe"}, USAGE},
        ListFailure {"Utf8Twice", {"--utf-8", "--utf-8", "--list=t.exe"}, USAGE},
        ListFailure {"Utf8WithoutList", {"--utf-8", "t.exe", DEFS}, USAGE}),
    CaseName {});

// With a second argument, "--list=..." is a target's name like any other:
// the call patches, as every two-argument call does.
TEST_F(CliListFile, WithTwoArgumentsItIsAName) {
    const Snapshot before = snapshot(dir.path());
    const RunResult run = slotpatch({"--list=t.exe", DEFS});
    expect_failed_unchanged(run, "--list=t.exe: No such file or directory", dir.path(), before);
}

} // namespace

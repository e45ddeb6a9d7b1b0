// The slot filter on in-memory data, at block sizes from one byte up, so
// that every slot and every partial keyword also straddles block boundaries.
#include "filter_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string KEYWORD(patch_keyword, KEYWORD_SIZE);

// A slot as a target carries it: keyword, 4 key bytes, a path field.
std::string slot(std::string_view field = "OLD/PATH/FIELD/OLD/PATH",
                 std::string_view key = "key!") {
    return KEYWORD + std::string(key) + std::string(field);
}

std::string all_byte_values() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// The input with `path` and its NUL written at 16 bytes past each offset.
std::string patched_at(std::string input, std::string_view path,
                       const std::vector<std::size_t>& slots) {
    for (const std::size_t at : slots) {
        const std::string field = std::string(path) + '\0';
        input.replace(at + KEY_FIELD_SIZE, field.size(), field);
    }
    return input;
}

std::string notices_for(std::size_t slots) {
    std::string text;
    for (std::size_t i = 0; i < slots; ++i) {
        text += "Found keyword\n";
    }
    return text;
}

struct FilterCase {
    const char* name;
    std::string input;
    std::string path;
    std::vector<std::size_t> slots; // offsets of the slots the filter must find
};

const std::vector<FilterCase>& filter_cases() {
    static const std::vector<FilterCase> cases = {
        {"empty input", "", "/p", {}},
        {"no keyword", std::string("plain bytes\n\0\xff-*-", 17), "/p", {}},
        {"marker without its NUL", "-*-Patch-*-X" + std::string(30, 'x'), "/p", {}},
        {"marker with another byte for NUL", "-*-Patch-*-\x01" + std::string(30, 'x'), "/p", {}},
        {"one slot at the start", slot() + "tail", "/new/defs", {0}},
        {"one slot after data", "abc" + slot(), "/new/defs", {3}},
        {"two slots", "A" + slot() + "BB" + slot() + "C", "/d", {1, 42}},
        {"slots back to back", slot("xyz") + slot("xyz"), "ab", {0, 19}},
        {"empty path writes one NUL", slot("ZZZZ"), "", {0}},
        {"shorter path keeps the old tail", slot("/a/much/longer/old/path"), "/b", {0}},
        {"path fills the input exactly", slot("12345"), "abcd", {0}},
        {"keyword in the old tail after the NUL is found", slot("x" + slot("field!")), "", {0, 17}},
        {"keyword inside the key bytes is skipped", KEYWORD + slot() + "padding", "/p", {0}},
        {"keyword inside the replaced bytes is skipped", slot(slot()), std::string(30, 'p'), {0}},
        {"keyword starting in the replaced bytes is skipped", slot(slot()), "/pth", {0}},
        {"one extra '-' before", "-" + slot(), "/p", {1}},
        {"two extra '-' before", "--" + slot(), "/p", {2}},
        {"three extra '-' before", "---" + slot(), "/p", {3}},
        {"'-*' before", "-*" + slot(), "/p", {2}},
        {"marker repeated before", "-*-Patch-*-" + slot(), "/p", {11}},
        {"-*-*-Patch-*- and NUL",
         "-*-*-Patch-*-" + std::string(1, '\0') + "key!field-field-field",
         "/p",
         {2}},
        {"partial keyword at the end", "data-*-Patch-*-", "/p", {}},
        {"short partial keyword at the end", "data-*-Pa", "/p", {}},
        {"every byte value around a slot",
         all_byte_values() + slot() + all_byte_values(),
         "/p",
         {256}},
        {"non-ASCII path with mixed separators",
         slot(std::string(40, '.')),
         "C:\\lib/d\xc3\xa9"
         "fs\\\xff/x",
         {0}},
    };
    return cases;
}

const std::size_t READ_STEPS[] = {1, 2, 3, 5, 7, 11, 12, 13, 16, 17, 64, 4096, READ_STEP};

TEST(PatchStream, TableAtEveryBlockSize) {
    for (const FilterCase& c : filter_cases()) {
        const std::string expected = patched_at(c.input, c.path, c.slots);
        for (const std::size_t block : READ_STEPS) {
            SCOPED_TRACE(std::string(c.name) + ", block size " + std::to_string(block));
            const FilterRun run = run_filter(c.input, c.path, block);
            EXPECT_EQ(run.result.status, PatchStatus::ok);
            EXPECT_EQ(run.result.slots, c.slots.size());
            EXPECT_EQ(run.output, expected);
            EXPECT_EQ(run.notices, notices_for(c.slots.size()));
        }
    }
}

TEST(PatchStream, TableAgreesWithTheReference) {
    // Guards the table itself: each expectation is what the one-position-at-
    // a-time reading of the slot format gives.
    for (const FilterCase& c : filter_cases()) {
        SCOPED_TRACE(c.name);
        std::uint64_t slots = 0;
        bool cut_short = false;
        EXPECT_EQ(reference_patch(c.input, c.path, slots, cut_short),
                  patched_at(c.input, c.path, c.slots));
        EXPECT_EQ(slots, c.slots.size());
        EXPECT_FALSE(cut_short);
    }
}

// The scanner as the pass over a file drives it, pieces and holes: only
// the bytes it says it changed differ, and they are the reference's.
TEST(SlotScanner, PiecesAndSkippedZerosGiveTheReference) {
    std::vector<FilterCase> cases = filter_cases();
    // Slots that run into zeros: the NUL of the keyword, the key bytes or
    // the path field in a run of zeros.
    const std::string zeros(40, '\0');
    cases.push_back({"keyword's NUL starts zeros", "ab-*-Patch-*-" + zeros, "/p", {2}});
    cases.push_back({"key bytes in zeros", "ab" + KEYWORD + zeros, "/path", {2}});
    cases.push_back({"path field into zeros", "ab" + KEYWORD + "k" + zeros, "/path", {2}});
    cases.push_back({"zeros, then a slot", zeros + slot() + zeros, "/p", {40}});
    for (const FilterCase& c : cases) {
        std::uint64_t slots = 0;
        bool cut_short = false;
        const std::string expected = reference_patch(c.input, c.path, slots, cut_short);
        for (const std::size_t piece : {1u, 3u, 7u, 13u, 64u, 4096u}) {
            for (const std::size_t min_hole : {1u, 2u, 5u, 16u, 100000u}) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) +
                             ", holes from " + std::to_string(min_hole));
                const ScanRun run = scan_in_pieces(c.input, c.path, piece, min_hole);
                EXPECT_EQ(run.output, expected);
                EXPECT_EQ(run.slots, slots);
                EXPECT_EQ(run.cut_short, cut_short);
                EXPECT_TRUE(run.in_order);
                EXPECT_TRUE(run.position_right);
            }
        }
    }
}

const std::string MARK(reinterpret_cast<const char*>(END_MARK), END_MARK_SIZE);

// A slot as slot.h makes it: a field of `capacity` bytes, `fill` and NULs
// after it, then the end mark.
std::string marked_slot(std::size_t capacity, std::string fill = {}) {
    fill.resize(capacity, '\0');
    return KEYWORD + "SLOT" + fill + MARK;
}

struct FitCase {
    const char* name;
    std::string input;
    std::string path;
    std::vector<std::size_t> slots; // found, the last one too small where too_long
    bool too_long;
    std::uint64_t room; // of the last slot, where too_long
};

const std::vector<FitCase>& fit_cases() {
    static const std::string legacy =
        KEYWORD + "SLOT" + std::string(8, '\0') + std::string(30, 'a');
    static const std::vector<FitCase> cases = {
        {"exactly fits", marked_slot(8), "1234567", {0}, false, 0},
        {"one byte over", marked_slot(8), "12345678", {0}, true, 8},
        {"far over", "ab" + marked_slot(8, "/old"), std::string(200, 'x'), {2}, true, 8},
        {"capacity 1 with an empty path", marked_slot(1), "", {0}, false, 0},
        {"capacity 1 with one byte", marked_slot(1), "a", {0}, true, 1},
        {"shorter path keeps the old tail and the mark",
         marked_slot(8, "/old/pa"),
         "ab",
         {0},
         false,
         0},
        {"mark at the end of the file, over",
         "data" + marked_slot(8),
         "/a/long/path",
         {4},
         true,
         8},
        {"mark cut by the end of the file is no mark",
         marked_slot(8).substr(0, KEY_FIELD_SIZE + 8 + END_MARK_SIZE - 1),
         "0123456789",
         {0},
         false,
         0},
        {"two slots, the second too small",
         marked_slot(32) + "between" + marked_slot(8),
         "/twenty/bytes/path/",
         {0, 16 + 32 + 16 + 7},
         true,
         8},
        {"a broken start of the mark in the field",
         marked_slot(8, "1234567" + MARK.substr(0, 1)),
         "1234567",
         {0},
         false,
         0},
        {"mark bytes in the field that stop short",
         marked_slot(24, MARK.substr(0, 9) + "x"),
         "/p/q",
         {0},
         false,
         0},
        {"legacy slot with a long path, written as before",
         legacy,
         std::string(20, 'L'),
         {0},
         false,
         0},
    };
    return cases;
}

// A path too long for a slot that ends with the mark stops the filter
// there, wherever the blocks, pieces and runs of zeros fall; the rest is
// patched as before.
TEST(PatchStream, FitTableAtEveryBlockSize) {
    for (const FitCase& c : fit_cases()) {
        std::uint64_t slots = 0;
        bool cut_short = false;
        TooLong too_long;
        const std::string expected = reference_patch(c.input, c.path, slots, cut_short, &too_long);
        {
            SCOPED_TRACE(std::string(c.name) + ", the reference");
            EXPECT_EQ(too_long.found, c.too_long);
            EXPECT_EQ(slots, c.slots.size());
            EXPECT_FALSE(cut_short);
            if (c.too_long) {
                EXPECT_EQ(too_long.slot_offset, c.slots.back());
                EXPECT_EQ(too_long.room, c.room);
            } else {
                EXPECT_EQ(expected, patched_at(c.input, c.path, c.slots));
            }
        }
        for (const std::size_t block : READ_STEPS) {
            SCOPED_TRACE(std::string(c.name) + ", block size " + std::to_string(block));
            const FilterRun run = run_filter(c.input, c.path, block);
            EXPECT_EQ(run.result.status, c.too_long ? PatchStatus::too_long : PatchStatus::ok);
            EXPECT_EQ(run.result.slots, c.slots.size());
            if (c.too_long) {
                EXPECT_EQ(run.result.slot_offset, c.slots.back());
                EXPECT_EQ(run.result.room, c.room);
            } else {
                EXPECT_EQ(run.output, expected);
            }
        }
        for (const std::size_t piece : {1u, 3u, 7u, 13u, 64u, 4096u}) {
            for (const std::size_t min_hole : {1u, 2u, 5u, 16u, 100000u}) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) +
                             ", holes from " + std::to_string(min_hole));
                const ScanRun run = scan_in_pieces(c.input, c.path, piece, min_hole);
                EXPECT_EQ(run.too_long, c.too_long);
                EXPECT_EQ(run.slots, c.slots.size());
                if (c.too_long) {
                    EXPECT_EQ(run.slot_offset, c.slots.back());
                    EXPECT_EQ(run.room, c.room);
                } else {
                    EXPECT_EQ(run.output, expected);
                }
            }
        }
    }
}

TEST(PatchStream, SlotStraddlesEveryBlockBoundaryOffset) {
    // A slot and a broken-prefix slot at every offset across two blocks.
    const std::string path = "/straddling/path";
    for (const std::size_t block : {32u, 64u}) {
        for (std::size_t at = 0; at < 2 * block; ++at) {
            for (const std::string& lead : {std::string(), std::string("-*-*")}) {
                SCOPED_TRACE("block " + std::to_string(block) + ", slot at " + std::to_string(at) +
                             ", lead '" + lead + "'");
                std::string input(at, 'f');
                input += lead + slot() + std::string(block, 'g');
                const FilterRun run = run_filter(input, path, block);
                EXPECT_EQ(run.result.status, PatchStatus::ok);
                EXPECT_EQ(run.output, patched_at(input, path, {at + lead.size()}));
                EXPECT_EQ(run.result.slots, 1u);
            }
        }
    }
}

TEST(PatchStream, PathLongerThanABlock) {
    const std::string path(10000, 'L');
    const std::string input =
        "head" + slot(std::string(10010, 'o')) + "tail" + slot(std::string(10001, 'q'));
    const std::size_t second = 4 + KEY_FIELD_SIZE + 10010 + 4;
    for (const std::size_t block : {7u, 4096u}) {
        SCOPED_TRACE(block);
        const FilterRun run = run_filter(input, path, block);
        EXPECT_EQ(run.result.status, PatchStatus::ok);
        EXPECT_EQ(run.output, patched_at(input, path, {4, second}));
    }
}

TEST(PatchStream, SlotCutShortByTheEndNeverGrowsTheOutput) {
    struct CutCase {
        const char* name;
        std::string input;
        std::uint64_t slots;
    };
    const std::vector<CutCase> cases = {
        {"end right after the keyword", "ab" + KEYWORD, 1},
        {"end inside the key bytes", KEYWORD + "ke", 1},
        {"end inside the path bytes", KEYWORD + "key!/o", 1},
        {"end one byte before the NUL", KEYWORD + "key!1234567", 1},
        {"second slot cut short", slot() + KEYWORD + "k", 2},
    };
    const std::string path = "/new/path"; // 10 bytes with its NUL
    for (const CutCase& c : cases) {
        for (const std::size_t block : {1u, 5u, 4096u}) {
            SCOPED_TRACE(std::string(c.name) + ", block size " + std::to_string(block));
            const FilterRun run = run_filter(c.input, path, block);
            EXPECT_EQ(run.result.status, PatchStatus::cut_short);
            EXPECT_EQ(run.result.slots, c.slots);
            EXPECT_EQ(run.notices, notices_for(c.slots));
            EXPECT_LE(run.output.size(), c.input.size());
        }
    }
}

TEST(PatchStream, StreamFailuresAreReportedWithTheirErrorNumber) {
    // A stream opened the wrong way round, or left without its descriptor,
    // fails for real on every system.
    struct FailCase {
        const char* name;
        const char* in_mode;
        const char* out_mode;
        const char* notices_mode;
        bool input_descriptor_closed;
        PatchStatus status;
    };
    const FailCase cases[] = {
        {"input not readable", "rb", "ab", "ab", true, PatchStatus::read_error},
        {"output not writable", "rb", "rb", "ab", false, PatchStatus::write_error},
        {"notices not writable", "rb", "ab", "rb", false, PatchStatus::notice_error},
    };
    const std::string name = testing::TempDir() + "slot_patch_stream_failure";
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::FILE* seed = std::fopen(name.c_str(), "wb");
            ASSERT_NE(seed, nullptr);
            const std::string content = slot() + "tail";
            ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), seed), content.size());
            ASSERT_EQ(std::fclose(seed), 0);
        }
        std::FILE* in = std::fopen(name.c_str(), c.in_mode);
        std::FILE* out = std::fopen(name.c_str(), c.out_mode);
        std::FILE* notices = std::fopen(name.c_str(), c.notices_mode);
        ASSERT_TRUE(in && out && notices);
        if (c.input_descriptor_closed) {
            close_descriptor_under(in);
        }
        // Keep the notices in no buffer, so that their failure shows at once.
        std::setvbuf(notices, nullptr, _IONBF, 0);
        const PatchResult result = patch_stream(in, out, "/p", notices, 4096);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.error_number, 0);
        std::fclose(in);
        std::fclose(out);
        std::fclose(notices);
    }
    std::remove(name.c_str());
}

TEST(FindKeyword, FindsOnlyWholeKeywordsFromTheStartOffset) {
    const std::string data = "xx" + KEYWORD + "yy" + KEYWORD;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    EXPECT_EQ(find_keyword(bytes, 0, data.size()), 2u);
    EXPECT_EQ(find_keyword(bytes, 3, data.size()), 16u);
    EXPECT_EQ(find_keyword(bytes, 17, data.size()), data.size());
    EXPECT_EQ(find_keyword(bytes, 0, data.size() - 1), 2u);
    EXPECT_EQ(find_keyword(bytes, 3, data.size() - 1), data.size() - 1);
    EXPECT_EQ(find_keyword(bytes, 0, 5), 5u);
}

// Both search paths, on near misses that pass the two probes everywhere,
// with one keyword at every position of a 600-byte stretch (every place in
// a step of the search, and its tail), from every start offset near it.
TEST(FindKeyword, BothPathsFindTheFirstKeywordAmongNearMisses) {
    const std::string near_miss = "-*-Patch-*X" + std::string(1, '\0');
    std::string probes_only; // 'P' x 8 and NUL x 8
    for (int i = 0; i < 50; ++i) {
        probes_only += std::string(8, 'P') + std::string(8, '\0');
    }
    std::string near_misses;
    for (int i = 0; i < 60; ++i) {
        near_misses += near_miss;
    }
    for (const std::string& filler : {near_misses, probes_only, std::string(700, '-')}) {
        for (std::size_t at = 0; at + KEYWORD_SIZE <= 600; ++at) {
            std::string data = filler.substr(0, 600);
            data.replace(at, KEYWORD_SIZE, KEYWORD);
            const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
            const std::size_t expected = data.find(KEYWORD);
            for (const SearchPath path : {SearchPath::plain, SearchPath::vector}) {
                SCOPED_TRACE(std::to_string(at) +
                             (path == SearchPath::plain ? " plain" : " vector"));
                for (const std::size_t from : {std::size_t {0}, at > 40 ? at - 40 : 0, at}) {
                    ASSERT_EQ(find_keyword_by(path, bytes, from, data.size()), expected);
                }
                ASSERT_EQ(find_keyword_by(path, bytes, at + 1, data.size()),
                          data.find(KEYWORD, at + 1) == std::string::npos
                              ? data.size()
                              : data.find(KEYWORD, at + 1));
                // Cut one byte short, the keyword is not whole.
                ASSERT_EQ(find_keyword_by(path, bytes, 0, at + KEYWORD_SIZE - 1),
                          expected < at ? expected : at + KEYWORD_SIZE - 1);
            }
        }
    }
    // Without a vector search here, both runs took the plain path.
    RecordProperty("vector_search", vector_search_available() ? "yes" : "no");
}

} // namespace

// The scan in chunks on in-memory data: chunk and batch edges through every
// part of a slot, one to eight threads, lists of keywords that fill, runs of
// zeros taken for holes. Every outcome must be the reference's.
#include "filter_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

namespace {

const std::string KEYWORD(patch_keyword, KEYWORD_SIZE);
const std::string MARK(reinterpret_cast<const char*>(END_MARK), END_MARK_SIZE);
const std::string PATH = "/opt/chunks/defs";

// A slot as slot.h makes it, with a field of `capacity` bytes.
std::string marked_slot(std::size_t capacity) {
    return KEYWORD + "SLOT" + std::string(capacity, '\0') + MARK;
}

// Checks one scan against the reference.
void expect_reference(const std::string& input, const std::string& path, const ChunkPlan& plan,
                      std::size_t min_hole) {
    SCOPED_TRACE("chunk " + std::to_string(plan.chunk_size) + ", batch " +
                 std::to_string(plan.batch_size) + ", list " + std::to_string(plan.most_findings) +
                 ", threads " + std::to_string(plan.threads) + ", holes from " +
                 std::to_string(min_hole));
    std::uint64_t slots = 0;
    bool cut_short = false;
    TooLong too_long;
    const std::string expected = reference_patch(input, path, slots, cut_short, &too_long);
    const ChunkedRun run = scan_memory_in_chunks(input, path, plan, min_hole);
    const PatchResult& result = run.scan.result;
    EXPECT_EQ(result.slots, slots);
    EXPECT_TRUE(run.in_order);
    if (too_long.found) {
        ASSERT_EQ(result.status, PatchStatus::too_long);
        EXPECT_EQ(result.slot_offset, too_long.slot_offset);
        EXPECT_EQ(result.room, too_long.room);
    } else if (cut_short) {
        EXPECT_EQ(result.status, PatchStatus::cut_short);
    } else {
        ASSERT_EQ(result.status, PatchStatus::ok);
        EXPECT_TRUE(run.output == expected);
        EXPECT_EQ(run.scan.end, input.size());
    }
}

// A chunk or batch edge right after each part of a slot: it starts 40
// bytes into the input, so a chunk or batch of 40 + k bytes ends k bytes
// into it.
struct EdgeCase {
    const char* through;
    std::size_t into_slot;
};

TEST(ChunkScan, EdgesThroughKeywordKeyFieldPathFieldAndEndMark) {
    const std::size_t capacity = PATH.size() + 4;
    const std::string input =
        std::string(40, 'a') + marked_slot(capacity) + "tail" + KEYWORD + "key!";
    const EdgeCase cases[] = {
        {"the keyword", 5},
        {"the keyword's NUL", KEYWORD_SIZE - 1},
        {"the key field", 14},
        {"the path field", KEY_FIELD_SIZE + 3},
        {"the path field's last replaced byte", KEY_FIELD_SIZE + PATH.size()},
        {"the end mark", KEY_FIELD_SIZE + capacity + 7},
        {"the end mark's last byte", KEY_FIELD_SIZE + capacity + END_MARK_SIZE - 1},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.through);
        const std::size_t edge = 40 + c.into_slot;
        const ChunkPlan plans[] = {
            {1, edge},                               // chunk edges, one batch
            {2, edge, SearchPath::vector, edge},     // batch and chunk edges alike
            {8, 7, SearchPath::vector, edge},        // batch edges inside chunks
            {8, edge, SearchPath::vector, 3 * edge}, // every third chunk edge
        };
        for (const ChunkPlan& plan : plans) {
            // The second slot is cut short by the end.
            expect_reference(input, PATH, plan, 0);
            // Without it, the first slot is patched.
            expect_reference(input.substr(0, input.size() - KEYWORD_SIZE - 4), PATH, plan, 0);
            // A path too long for the field stops at the first slot.
            expect_reference(input, PATH + "/longer", plan, 0);
        }
    }
}

// Inputs where slots meet each other, keywords lie inside key bytes and
// replaced bytes, marks are broken, zeros run into holes; every chunk size
// from one byte to the whole input, batches of one chunk, of a few chunks
// and a byte, and of the whole input, lists of one keyword and of many, one
// to eight threads.
TEST(ChunkScan, EveryChunkSizeAndThreadCountGivesTheReference) {
    const std::string legacy = KEYWORD + "key!" + std::string(24, 'o');
    const std::vector<std::string> inputs = {
        "",
        KEYWORD.substr(0, 11),
        legacy + legacy + "x" + legacy,
        KEYWORD + KEYWORD + KEYWORD + std::string(30, '-'),
        "--*-Patch-*-" + KEYWORD + "abcd" + std::string(40, 'p') + KEYWORD,
        marked_slot(PATH.size() + 1) + marked_slot(PATH.size()) + "end",
        marked_slot(PATH.size() + 1) + std::string(64, '\0') + KEYWORD + std::string(40, '\0'),
        std::string(12, '\0') + KEYWORD.substr(0, 11) + std::string(50, '\0') + legacy,
        KEYWORD + "key!" + std::string(5, 'z') + MARK.substr(0, 9) + std::string(40, 'y'),
    };
    for (const std::string& input : inputs) {
        for (std::size_t chunk = 1; chunk <= input.size() + 1; ++chunk) {
            for (const unsigned threads : {1U, 2U, 3U, 8U}) {
                for (const std::uint64_t batch :
                     {std::uint64_t {0}, std::uint64_t {chunk}, std::uint64_t {3 * chunk + 1}}) {
                    for (const std::size_t list : {std::size_t {1}, ChunkPlan {}.most_findings}) {
                        for (const std::size_t min_hole : {0U, 4U}) {
                            expect_reference(input, PATH,
                                             {threads, chunk, SearchPath::vector, batch, list},
                                             min_hole);
                        }
                    }
                }
            }
        }
    }
}

// Nothing but slots, one every 272 bytes, with lists of a few keywords: each
// batch hands over its list many times and waits for it to be taken, at
// every thread count from one to eight, on both search paths, with the
// same slots and bytes as the reference.
TEST(ChunkScan, BatchesFullOfSlotsHandOverTheirListsInTurn) {
    const std::string slot = KEYWORD + "SLOT" + std::string(272 - KEY_FIELD_SIZE, 'f');
    std::string input;
    while (input.size() < 256 * 1024) {
        input += slot;
    }
    for (unsigned threads = 1; threads <= 8; ++threads) {
        for (const SearchPath search : {SearchPath::vector, SearchPath::plain}) {
            expect_reference(input, PATH, {threads, 4093, search, 20000, 7}, 0);
        }
    }
}

// Left to choose its batches, the scan keeps a small input to the calling
// thread and spreads a large one over threads, with the same outcome.
TEST(ChunkScan, ThreadsOnlyFromTheSizeWhereTheyPay) {
    const std::string small = std::string(1000, 'a') + marked_slot(PATH.size() + 1);
    EXPECT_EQ(scan_memory_in_chunks(small, PATH, {8}).scan.threads_used, 0U);
    std::string large(2 * LEAST_PER_THREAD, 'a');
    for (const std::size_t at : {std::size_t {5}, large.size() / 3, large.size() - 100}) {
        large.replace(at, KEY_FIELD_SIZE, KEYWORD + "SLOT");
    }
    const ChunkedRun run = scan_memory_in_chunks(large, PATH, {8});
    EXPECT_GT(run.scan.threads_used, 0U);
    expect_reference(large, PATH, {8}, 0);
}

#ifndef _WIN32
// Every thread the scan starts starts inside around_thread_start, so that a
// signal held there is held by each of them: here SIGUSR2, which every read
// off the calling thread must find blocked.
TEST(ChunkScan, EveryThreadStartsWithWhatTheSourceHolds) {
    class HoldingSource : public MemorySource {
    public:
        using MemorySource::MemorySource;
        void around_thread_start(const std::function<void()>& start) const override {
            sigset_t hold;
            sigset_t before;
            sigemptyset(&hold);
            sigaddset(&hold, SIGUSR2);
            pthread_sigmask(SIG_BLOCK, &hold, &before);
            start();
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
        }
        bool read_at(std::uint64_t offset, unsigned char* buffer, std::size_t size,
                     std::size_t& got) const override {
            if (std::this_thread::get_id() != caller_) {
                sigset_t mask;
                pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                (sigismember(&mask, SIGUSR2) == 1 ? held_ : unheld_)++;
            }
            return MemorySource::read_at(offset, buffer, size, got);
        }
        mutable std::atomic<unsigned> held_ {0};
        mutable std::atomic<unsigned> unheld_ {0};

    private:
        std::thread::id caller_ = std::this_thread::get_id();
    };
    class NoSink : public ChunkSink {
        SinkResult slot_found(std::uint64_t) override {
            return SinkResult::go_on;
        }
        SinkResult path_at(std::uint64_t) override {
            return SinkResult::go_on;
        }
    };
    const std::string input(4 * 1024 * 1024, 'a');
    // Many small batches, so that the threads read some of them whatever
    // the calling thread does meanwhile.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const HoldingSource source(input, 0);
        NoSink sink;
        const ChunkScanResult scan =
            scan_in_chunks(source, input.size(), PATH, sink, {8, 4096, SearchPath::vector, 8192});
        ASSERT_EQ(scan.result.status, PatchStatus::ok);
        ASSERT_GT(scan.threads_used, 0U);
        EXPECT_EQ(source.unheld_, 0U);
        if (source.held_ > 0) {
            return;
        }
    }
    ADD_FAILURE() << "no thread but the calling one read anything in 20 scans";
}
#endif

} // namespace

// Feeds arbitrary bytes, an arbitrary path and an arbitrary block size to
// patch_stream, to the scanner in pieces with runs of zeros skipped as
// the pass over a sparse file does, and to the scan in chunks (one to eight
// threads, chunk and batch edges anywhere, lists that fill, runs of zeros as
// holes, both search paths), and checks every result against
// reference_patch, which reads the whole input one position at a time, end
// marks included.
//
// Input layout: byte 0 picks the block size, byte 1 the path length, then
// the path, then the data to patch. The block size also gives the chunk
// size, the path length's high bits the thread count; the batch size (a
// chunk and up to 3 more, and up to 7 bytes) and the keywords a batch lists
// before it hands them over (1 to 4, or the default) come from the same two
// bytes.
#include "filter_harness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::size_t read_step_from(std::uint8_t selector) {
    // Mostly tiny blocks, where every slot straddles boundaries; then larger
    // ones, and once in a while the size the tool uses.
    if (selector == 0xFF) {
        return READ_STEP;
    }
    const std::size_t step = selector & 0x7F;
    return (selector & 0x80) != 0 ? 64 + 32 * step : 1 + step;
}

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "slot filter differs from the reference: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t read_step = read_step_from(bytes[0]);
    const std::size_t path_size = std::min<std::size_t>(bytes[1] % 48, size - 2);
    const std::string path(reinterpret_cast<const char*>(bytes) + 2, path_size);
    const std::string input(reinterpret_cast<const char*>(bytes) + 2 + path_size,
                            size - 2 - path_size);

    std::uint64_t expected_slots = 0;
    bool expected_cut_short = false;
    TooLong too_long;
    const std::string expected =
        reference_patch(input, path, expected_slots, expected_cut_short, &too_long);

    // In-memory streams keep the fuzzer fast; an empty input is a stream with
    // nothing to read.
    std::string readable = input.empty() ? std::string(1, '\0') : input;
    std::FILE* in = fmemopen(readable.data(), readable.size(), "rb");
    char* out_buffer = nullptr;
    std::size_t out_size = 0;
    char* notice_buffer = nullptr;
    std::size_t notice_size = 0;
    std::FILE* out = open_memstream(&out_buffer, &out_size);
    std::FILE* notices = open_memstream(&notice_buffer, &notice_size);
    if (in == nullptr || out == nullptr || notices == nullptr) {
        std::abort();
    }
    if (input.empty()) {
        std::fgetc(in); // at end from the start
    }

    const PatchResult result = patch_stream(in, out, path, notices, read_step);
    // A memory stream publishes its buffer and size when it is closed.
    std::fclose(in);
    std::fclose(out);
    std::fclose(notices);
    const std::string output(out_buffer, out_size);
    const std::string notice_text(notice_buffer, notice_size);
    std::free(out_buffer);
    std::free(notice_buffer);

    const PatchStatus expected_status = too_long.found       ? PatchStatus::too_long
                                        : expected_cut_short ? PatchStatus::cut_short
                                                             : PatchStatus::ok;
    if (result.status != expected_status) {
        mismatch("status");
    }
    if (result.slots != expected_slots) {
        mismatch("slot count");
    }
    // A run stopped at a slot too small for the path leaves no output to
    // speak of, but must say where and how much room there was.
    if (too_long.found ? result.slot_offset != too_long.slot_offset || result.room != too_long.room
                       : output != expected) {
        mismatch(too_long.found ? "slot or room of a path too long" : "output bytes");
    }
    // The scanner as the pass over a file drives it, with runs of zeros
    // taken for holes: runs of 1 to 16 zeros and more, by the same byte.
    const ScanRun scanned = scan_in_pieces(input, path, read_step, 1 + (bytes[0] >> 4));
    if (scanned.too_long != too_long.found ||
        (too_long.found &&
         (scanned.slot_offset != too_long.slot_offset || scanned.room != too_long.room))) {
        mismatch("path too long, pieces and holes");
    }
    if (!too_long.found && scanned.output != expected) {
        mismatch("bytes the scanner said it changed, pieces and holes");
    }
    if (scanned.slots != expected_slots ||
        (!too_long.found && (scanned.cut_short != expected_cut_short || !scanned.position_right)) ||
        !scanned.in_order) {
        mismatch("slots, order or position of the scanner with holes");
    }
    // The scan in chunks, on both search paths.
    const unsigned threads = 1 + (bytes[1] >> 5);
    for (const SearchPath search : {SearchPath::plain, SearchPath::vector}) {
        const ChunkPlan plan {
            threads, read_step, search, read_step * (1 + ((bytes[0] >> 2) & 3)) + (bytes[1] & 7),
            (bytes[1] & 8) != 0 ? 1 + (bytes[0] & 3) : ChunkPlan {}.most_findings};
        const ChunkedRun chunked =
            scan_memory_in_chunks(input, path, plan, (bytes[0] & 1) != 0 ? 1 + (bytes[0] >> 4) : 0);
        const PatchResult& got = chunked.scan.result;
        if (got.slots != expected_slots || !chunked.in_order) {
            mismatch("slots or order of the scan in chunks");
        }
        if (too_long.found
                ? got.status != PatchStatus::too_long || got.slot_offset != too_long.slot_offset ||
                      got.room != too_long.room
                : got.status != expected_status) {
            mismatch("status of the scan in chunks");
        }
        if (expected_status == PatchStatus::ok && chunked.output != expected) {
            mismatch("bytes of the scan in chunks");
        }
    }
    // Both search paths from every start in the first bytes.
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    for (std::size_t from = 0; from < std::min<std::size_t>(input.size(), 80); ++from) {
        if (find_keyword_by(SearchPath::plain, data, from, input.size()) !=
            find_keyword_by(SearchPath::vector, data, from, input.size())) {
            mismatch("the two search paths");
        }
    }
    std::string expected_notices;
    for (std::uint64_t i = 0; i < expected_slots; ++i) {
        expected_notices += "Found keyword\n";
    }
    if (notice_text != expected_notices) {
        mismatch("notices");
    }
    return 0;
}

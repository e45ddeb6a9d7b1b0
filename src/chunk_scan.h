// The scan of a whole input in chunks, by a few threads at once, for a pass
// that has no bytes to copy: where the new file already shares every block
// of the input, only the slots' path fields remain to be written.
//
// Each thread reads a chunk of its own by offset, with enough of the next
// chunk after it for a slot that starts in this one (its keyword, key bytes,
// path bytes and a following end mark), and lists the keywords that start
// in it, each with the end mark, if any, that starts among the bytes the
// path would replace. The chunks' lists are then taken in file order, and
// the slot rules applied to them there, one after the other, as the
// streaming scanner applies them: a keyword inside an earlier slot's key
// bytes or replaced bytes is not a slot; a slot with an end mark among its
// replaced bytes stops the scan (the path is too long); a slot cut short by
// the end fails it. Memory stays bounded: a buffer per thread, and the lists
// of a few chunks in flight.
#ifndef SLOTPATCH_CHUNK_SCAN_H
#define SLOTPATCH_CHUNK_SCAN_H

#include "slot_patch.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// Where a chunked scan reads from: the input by offset, and where its data
// lies. Called from several threads at once.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    // Up to `size` bytes at `offset`, `got` short only at the end. false with
    // errno.
    virtual bool read_at(std::uint64_t offset, unsigned char* buffer, std::size_t size,
                         std::size_t& got) const = 0;
    // The next stretch of data at or after `offset`, below `length`: [start,
    // end), both `length` when only a hole remains (platform::next_data).
    // false with errno.
    virtual bool next_data(std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
                           std::uint64_t& end) const = 0;
    // Runs `start`, which starts the scan's threads: a caller whose threads
    // must not take certain signals holds them here, and the threads start
    // with them held.
    virtual void around_thread_start(const std::function<void()>& start) const {
        start();
    }
};

// What the scan tells, in file order, from the calling thread.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    // A slot's keyword starts at `offset`. false stops the scan.
    virtual bool slot_found(std::uint64_t offset) = 0;
    // That slot's path and its NUL go at `offset`, the start of its path
    // field, which fits: it lies inside the input, with no end mark among
    // the bytes replaced. false stops the scan.
    virtual bool path_at(std::uint64_t offset) = 0;
};

struct ChunkPlan {
    unsigned threads = 1;                   // 1: the calling thread alone
    std::size_t chunk_size = 256 * 1024;    // bytes each chunk's keywords start in
    SearchPath search = SearchPath::vector; // plain: tests of the other path
};

struct ChunkScanResult {
    // ok, read_error (error_number), too_long (slot_offset, room), cut_short;
    // notice_error when the sink stopped the scan (the sink knows why).
    PatchResult result;
    std::uint64_t end = 0;     // how far the input reached: its size, or less
    unsigned threads_used = 0; // threads that scanned, besides the caller
};

// Scans the `size` bytes of `source` for slots with `path` in mind, and
// tells `sink` of each, in file order. With the same bytes, the same slots,
// the same outcome and the same replaced bytes as the streaming scanner.
// Where no thread can be started, the calling thread scans alone.
ChunkScanResult scan_in_chunks(const ChunkSource& source, std::uint64_t size, std::string_view path,
                               ChunkSink& sink, const ChunkPlan& plan);

// The bytes a chunk's buffer holds beyond the chunk for `path`: a slot
// starting in the chunk's last byte, its path bytes and an end mark starting
// in their last one.
std::size_t chunk_overlap(std::size_t path_size);

#endif

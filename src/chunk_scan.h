// The scan of a whole input by a few threads at once, for a pass that has
// no bytes to copy: where the new file already shares every block of the
// input, only the slots' path fields remain to be written.
//
// The input is cut into batches of many chunks. Each thread takes the next
// batch not yet taken and reads it a chunk at a time by offset, through a
// buffer of its own, with enough of the next chunk after each one for a
// slot that starts in it (its keyword, key bytes, path bytes and a
// following end mark); it lists the keywords that start in the batch, each
// with the end mark, if any, that starts among the bytes the path would
// replace, and hands the list over once, when the batch is done. The
// batches' lists are then taken in file order by the calling thread, and
// the slot rules applied to them there, one after the other, as the
// streaming scanner applies them: a keyword inside an earlier slot's key
// bytes or replaced bytes is not a slot; a slot with an end mark among its
// replaced bytes stops the scan (the path is too long); a slot cut short by
// the end fails it.
//
// Memory stays bounded whatever the input holds: a buffer per thread, a
// ring of batches in flight, and a list of at most `most_findings`
// keywords per batch. A batch whose list fills hands over what it has and
// waits until the calling thread has taken it, then goes on from the
// keyword that did not fit. The calling thread scans too: while the batch
// it must take next is not done, it scans the next batch no thread has
// taken, so that it seldom sleeps. Threads wait on their own batch's
// condition and are woken only where they can go on; the calling thread is
// woken only for the batch it waits for.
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
    // Runs `start`, which starts every thread of the scan: a caller whose
    // threads must not take certain signals holds them here, and the
    // threads start with them held.
    virtual void around_thread_start(const std::function<void()>& start) const {
        start();
    }
};

// What the scan tells, in file order, from the calling thread.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    // A slot's keyword starts at `offset`. Anything but go_on stops the
    // scan.
    virtual SinkResult slot_found(std::uint64_t offset) = 0;
    // That slot's path and its NUL go at `offset`, the start of its path
    // field, which fits: it lies inside the input, with no end mark among
    // the bytes replaced. Anything but go_on stops the scan.
    virtual SinkResult path_at(std::uint64_t offset) = 0;
};

// Where the batch size is left to the scan, it takes no more threads than
// give each this many bytes: below it, starting a thread costs more than it
// saves (bench/README.md). Inputs smaller than twice this are scanned by
// the calling thread alone.
inline constexpr std::uint64_t LEAST_PER_THREAD = 4 * 1024 * 1024;

struct ChunkPlan {
    unsigned threads = 1;                   // at most, the caller's own; 1: the caller alone
    std::size_t chunk_size = 128 * 1024;    // bytes each read's keywords start in
    SearchPath search = SearchPath::vector; // plain: tests of the other path
    std::uint64_t batch_size = 0;           // bytes per batch; 0: the scan chooses
    std::size_t most_findings = 1024;       // keywords a batch lists before it waits
};

struct ChunkScanResult {
    // ok, read_error (error_number), too_long (slot_offset, room), cut_short;
    // where the sink stopped the scan, notice_error or write_error as it
    // answered (`stopped`), and the errno is the sink's to tell.
    PatchResult result;
    SinkResult stopped = SinkResult::go_on; // the sink's answer that stopped it
    std::uint64_t end = 0;                  // how far the input reached: its size, or less
    unsigned threads_used = 0;              // threads that scanned, besides the caller
};

// Scans the `size` bytes of `source` for slots with `path` in mind, and
// tells `sink` of each, in file order. With the same bytes, the same slots,
// the same outcome and the same replaced bytes as the streaming scanner.
// Where there is one batch, or no thread can be started, the calling
// thread scans alone.
ChunkScanResult scan_in_chunks(const ChunkSource& source, std::uint64_t size, std::string_view path,
                               ChunkSink& sink, const ChunkPlan& plan);

// The bytes a chunk's buffer holds beyond the chunk for `path`: a slot
// starting in the chunk's last byte, its path bytes and an end mark starting
// in their last one.
std::size_t chunk_overlap(std::size_t path_size);

#endif

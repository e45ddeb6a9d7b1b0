// The pass over the target.
//
// Where the file system shares blocks between files (XFS with reflink,
// btrfs), the new file is first given every block of the target in one
// call; then the target is scanned in chunks by a few threads at once
// (chunk_scan.h), and only the blocks that hold slots' path fields are
// written (FieldWriter). Holes stay holes: the shared file has them too.
//
// Where the system copies bytes between the files without a trip through
// the process (copy_file_range on tmpfs or ext4), a thread copies the
// input's data into the new file from the start, while the scan reads it in
// chunks beside it; each path field is written once the copy has passed it.
// The copy is most of the time, and the reads of the scan, spread over
// threads, cost little beside it. Small inputs, and the rest, stream.
//
// Elsewhere the pass streams: it reads the target's data and skips its
// holes, finds the slots with the scanner as it reads, and hands the
// patched windows to the writer (file_writer.h).
//
// Where the writer copies or writes the input's bytes (tmpfs, ext4, or no
// copy inside the system at all), which costs about as much as reading
// them, it runs in a second thread a few windows behind the scan, so that
// the two overlap; where it shares blocks (XFS, btrfs), its work is next to
// nothing and it runs in this thread. A bounded set of windows travels
// between the two: memory stays the same whatever the size of the file or
// the number of slots. Where no second thread can be had, this one writes
// each window itself.
#ifndef SLOTPATCH_FILE_PASS_H
#define SLOTPATCH_FILE_PASS_H

#include "chunk_scan.h"
#include "platform/file.h"
#include "slot_patch.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

// Bytes per window, and windows in flight.
inline constexpr std::size_t WINDOW_SIZE = 512 * 1024;
inline constexpr std::size_t WINDOW_COUNT = 4;

// The most threads the scan of a shared file takes: with batches, every
// core up to 15 still paid on a 15-core machine (bench/README.md); the cap
// keeps the buffers, one per thread, within the memory a run may take.
inline constexpr unsigned MOST_SCAN_THREADS = 16;

// Inputs smaller than this stream even where the system copies: the copy
// beside the scan gains nothing that shows beside the syncs there
// (bench/README.md).
inline constexpr std::uint64_t LEAST_FOR_COPY_AHEAD = 16 * 1024 * 1024;

// How the chunked scan goes: `scan_threads` 0 takes one per usable
// processor, up to MOST_SCAN_THREADS; inputs from `copy_ahead_from` bytes
// on are copied beside the scan where the system copies; `batch_size` 0
// leaves the batches to the scan (chunk_scan.h).
struct PassPlan {
    unsigned scan_threads = 0;
    std::size_t chunk_size = ChunkPlan {}.chunk_size;
    std::uint64_t copy_ahead_from = LEAST_FOR_COPY_AHEAD;
    std::uint64_t batch_size = 0;
};

// A file as the input of a chunked scan: read by offset, its data found
// with platform::next_data. The scan's threads start with the interrupts
// held (signal masks are each thread's own), so that only the calling
// thread ever takes one.
class FileChunkSource : public ChunkSource {
public:
    explicit FileChunkSource(const platform::File& file) : file_(file) {}
    bool read_at(std::uint64_t offset, unsigned char* buffer, std::size_t size,
                 std::size_t& got) const override;
    bool next_data(std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
                   std::uint64_t& end) const override;
    void around_thread_start(const std::function<void()>& start) const override;

private:
    const platform::File& file_;
};

// Writes `in`, patched with `path`, into `out`, announcing each slot on
// `notices` as patch_stream does, with the same outcome and the same bytes
// in the end. `size` is the input's size when it was opened, `allocation_unit`
// the new file's allocation unit (platform::FileInfo::allocation_unit). The
// input is read up to `size`, or to its end where it is shorter now; the
// new file has the length read. Without `copy_in_system` nothing is shared
// or copied inside the system: every byte is written from the windows.
PatchResult patch_file(const platform::File& in, const platform::File& out, std::uint64_t size,
                       std::uint64_t allocation_unit, std::string_view path, std::FILE* notices,
                       bool copy_in_system = true, const PassPlan& plan = {});

#endif

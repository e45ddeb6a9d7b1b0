// The pass over the target: patch_file, and the choice of the way the
// bytes reach the new file, one file per way.
//
// Where the file system shares blocks between files (XFS with reflink,
// btrfs), the new file is first given every block of the target in one
// call; then the target is scanned in chunks, and only the blocks that hold
// slots' path fields are written (chunked_pass.h).
//
// Where the system copies bytes between the files without a trip through
// the process (copy_file_range on tmpfs or ext4), a thread copies the
// input's data into the new file from the start (copy_ahead.h), while the
// chunked scan reads it beside it; each path field is written once the copy
// has passed it. The copy is most of the time, and the reads of the scan,
// spread over threads, cost little beside it. Small inputs, and the rest,
// stream.
//
// Elsewhere the pass streams: it reads the target's data a window at a
// time, finds the slots as it reads, and hands the patched windows to a
// writer in a second thread (streaming_pass.h).
#ifndef SLOTPATCH_FILE_PASS_H
#define SLOTPATCH_FILE_PASS_H

#include "chunk_scan.h"
#include "platform/file.h"
#include "slot_patch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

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

// Writes `in`, patched with `path`, into `out`, announcing each slot on
// `notices` as patch_stream does, with the same outcome and the same bytes
// in the end. `size` is the input's size when it was opened, `allocation_unit`
// the new file's allocation unit (platform::FileInfo::allocation_unit). The
// input is read up to `size`, or to its end where it is shorter now; the
// new file has the length read. Without `share_or_copy` nothing is shared
// or copied inside the system: every byte is written from the windows.
PatchResult patch_file(const platform::File& in, const platform::File& out, std::uint64_t size,
                       std::uint64_t allocation_unit, std::string_view path, std::FILE* notices,
                       bool share_or_copy = true, const PassPlan& plan = {});

#endif

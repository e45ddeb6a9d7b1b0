// The chunked pass: the pass for where the new file already holds every
// byte of the input, or is being given them (file_pass.h chooses).
//
// Where the file system shares blocks between files (XFS with reflink,
// btrfs), the new file was given every block of the target in one call;
// where the system copies between files (copy_in_system), a thread copies
// the input's data into it beside the scan (copy_ahead.h). Either way the
// target is scanned in chunks by a few threads at once (chunk_scan.h), and
// only the blocks that hold slots' path fields are written (field_writer.h),
// once the copy, if any, has passed them. Holes stay holes.
#ifndef SLOTPATCH_CHUNKED_PASS_H
#define SLOTPATCH_CHUNKED_PASS_H

#include "chunk_scan.h"
#include "copy_ahead.h"
#include "platform/file.h"
#include "slot_patch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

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

// Scans `in` by `plan` and writes `path` into the slots' path fields of
// `out`, which holds every byte of `in` (`copy` none), or is being given
// them by `copy`, already started; the outcome as patch_file's. `unit` is the
// new file's unit of blocks (a power of two).
PatchResult run_chunked_pass(const platform::File& in, const platform::File& out,
                             std::uint64_t size, std::size_t unit, std::string_view path,
                             std::FILE* notices, const ChunkPlan& plan, CopyAhead* copy = nullptr);

#endif

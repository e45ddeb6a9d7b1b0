#include "file_pass.h"

#include "chunked_pass.h"
#include "copy_ahead.h"
#include "platform/cores.h"
#include "platform/io.h"
#include "streaming_pass.h"

#include <algorithm>
#include <cerrno>

namespace {

// The unit of shared and written blocks: the file system's allocation unit, where it is a
// power of two no larger than a window.
std::size_t usable_unit(std::uint64_t unit) {
    const bool power_of_two = unit != 0 && (unit & (unit - 1)) == 0;
    return power_of_two && unit >= 512 && unit <= WINDOW_SIZE ? static_cast<std::size_t>(unit)
                                                              : 4096;
}

// How the chunked pass scans, by `plan`.
ChunkPlan chunk_plan(const PassPlan& plan) {
    const unsigned threads = plan.scan_threads != 0
                                 ? plan.scan_threads
                                 : std::min(platform::usable_cores(), MOST_SCAN_THREADS);
    return {threads, plan.chunk_size, SearchPath::vector, plan.batch_size};
}

PatchResult write_error_now() {
    PatchResult result;
    result.status = PatchStatus::write_error;
    result.error_number = errno;
    return result;
}

} // namespace

PatchResult patch_file(const platform::File& in, const platform::File& out, std::uint64_t size,
                       std::uint64_t allocation_unit, std::string_view path, std::FILE* notices,
                       bool share_or_copy, const PassPlan& plan) {
    const std::size_t unit = usable_unit(allocation_unit);
    if (share_or_copy && size > 0) {
        // All of the input's blocks in one call, where the file system
        // shares them; where it does not, nothing was written.
        std::uint64_t copied = 0;
        switch (platform::share_blocks(in, out, 0, size, copied)) {
        case platform::Copy::done:
            return run_chunked_pass(in, out, size, unit, path, notices, chunk_plan(plan));
        case platform::Copy::failed:
            return write_error_now();
        case platform::Copy::not_offered:
            break;
        }
    }
    if (share_or_copy && size > 0 && size >= plan.copy_ahead_from) {
        CopyAhead copy(in, out, size);
        switch (copy.start()) {
        case platform::Copy::done:
            return run_chunked_pass(in, out, size, unit, path, notices, chunk_plan(plan), &copy);
        case platform::Copy::failed:
            return write_error_now();
        case platform::Copy::not_offered:
            break;
        }
    }
    return run_streaming_pass(in, out, size, unit, path, notices, share_or_copy);
}

// The streaming pass: the pass for where the new file cannot be given the
// input's blocks ahead of the scan (file_pass.h chooses).
//
// It reads the target's data and skips its holes, finds the slots with the
// scanner as it reads, and hands the patched windows to the writer
// (file_writer.h). Where the writer copies or writes the input's bytes
// (tmpfs, ext4, or no copy inside the system at all), which costs about as
// much as reading them, it runs in a second thread a few windows behind the
// scan, so that the two overlap; where it shares blocks (XFS, btrfs), its
// work is next to nothing and it runs in this thread. A bounded set of
// windows travels between the two: memory stays the same whatever the size
// of the file or the number of slots. Where no second thread can be had,
// this one writes each window itself.
#ifndef SLOTPATCH_STREAM_PASS_H
#define SLOTPATCH_STREAM_PASS_H

#include "platform/file.h"
#include "slot_patch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// Bytes per window, and windows in flight.
inline constexpr std::size_t WINDOW_SIZE = 512 * 1024;
inline constexpr std::size_t WINDOW_COUNT = 4;

// Writes `in`, patched with `path`, into `out` as patch_file does, a window
// at a time; `unit` is the unit of shared and written blocks (a power of
// two, at most WINDOW_SIZE). Without `share_or_copy` every byte is written
// from the windows.
PatchResult run_streaming_pass(const platform::File& in, const platform::File& out,
                               std::uint64_t size, std::size_t unit, std::string_view path,
                               std::FILE* notices, bool share_or_copy);

#endif

// The pass over the target: reads its data, skips its holes, finds the
// slots with the scanner and hands the patched windows to the writer.
//
// Two threads share the work: this one reads and scans the input, in file
// order, announcing each slot as it is found; a second one runs the writer
// a few windows behind, so that on file systems where the new file's bytes
// are copied inside the system (tmpfs, ext4) the copy and the read of the
// scan overlap. A bounded set of windows travels between them: memory stays
// the same whatever the size of the file or the number of slots. Where no
// second thread can be had, this one writes each window itself.
#ifndef SLOTPATCH_FILE_PASS_H
#define SLOTPATCH_FILE_PASS_H

#include "slot_patch.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

// Bytes per window, and windows in flight.
inline constexpr std::size_t WINDOW_SIZE = 512 * 1024;
inline constexpr std::size_t WINDOW_COUNT = 4;

// Writes `in`, patched with `path`, into `out`, announcing each slot on
// `notices` as patch_stream does, with the same outcome and the same bytes
// in the end. `size` is the input's size when it was opened, `block_size`
// the new file's allocation unit (platform::FileInfo::block_size). The
// input is read to its end, wherever that is; the new file has the length
// read. Without `copy_in_system` every byte is written from the windows.
PatchResult patch_file(std::FILE* in, std::FILE* out, std::uint64_t size, std::uint64_t block_size,
                       std::string_view path, std::FILE* notices, bool copy_in_system = true);

#endif

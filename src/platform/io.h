// The pass moves bytes between the file read and the new file by offset;
// neither file has a position of its own that matters.
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_IO_H
#define SLOTPATCH_PLATFORM_IO_H

#include "platform/file.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// Reads up to `size` bytes at `offset`; `got` is the count, short only at
// the end of the file.
[[nodiscard]] bool read_at(const File& file, std::uint64_t offset, void* buffer, std::size_t size,
                           std::size_t& got);

// Writes all `size` bytes at `offset`, the file growing as needed.
[[nodiscard]] bool write_at(const File& file, std::uint64_t offset, const void* data,
                            std::size_t size);

// The outcome of share_blocks and copy_in_system.
enum class Copy {
    done,        // every byte was copied
    not_offered, // the system copies no further here: the caller copies
    failed,      // a full disk, say
};

// Makes `length` bytes at `offset` of `to` share the blocks of the same
// bytes of `from` (FICLONERANGE: XFS with reflink, btrfs). `offset`, and
// `length` unless it ends `from`, are multiples of the allocation unit
// (FileInfo::allocation_unit).
// `copied` is `length` when done, else 0. Windows: always not_offered.
[[nodiscard]] Copy share_blocks(const File& from, const File& to, std::uint64_t offset,
                                std::uint64_t length, std::uint64_t& copied);

// Copies `length` bytes at `offset` of `from` to the same offset of `to`
// inside the system (copy_file_range). `copied` counts what was copied,
// whatever the outcome. not_offered also where `from` ends early.
[[nodiscard]] Copy copy_in_system(const File& from, const File& to, std::uint64_t offset,
                                  std::uint64_t length, std::uint64_t& copied);

// The next stretch of data at or after `offset`, below `length`: [start,
// end), both `length` when only a hole remains. Where holes cannot be told
// (no SEEK_DATA; Windows) it is all data; so it is, without a look, where
// the system counts the bytes given to a file exactly and they cover the
// whole file (tmpfs, where a look for a hole walks every page up to it).
[[nodiscard]] bool next_data(const File& file, std::uint64_t offset, std::uint64_t length,
                             std::uint64_t& start, std::uint64_t& end);

// Gives back the blocks of `length` bytes at `offset` (block multiples),
// which then read as zeros: where they were shared, a write there then takes
// fresh blocks rather than copies of shared ones (XFS reserves a copy-on-write
// extent far larger than the write). ENOTSUP or EOPNOTSUPP where the file
// system cannot (Windows: always).
[[nodiscard]] bool free_blocks(const File& file, std::uint64_t offset, std::uint64_t length);

// Makes the file exactly `length` bytes long; bytes it gains are a hole.
[[nodiscard]] bool set_length(const File& file, std::uint64_t length);

} // namespace platform

#endif

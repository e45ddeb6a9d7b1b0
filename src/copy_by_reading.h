// The copy by reading and writing, for where the system copies no further:
// what both the streaming pass's writer and the copy beside the scan fall
// back on.
#ifndef SLOTPATCH_COPY_BY_READING_H
#define SLOTPATCH_COPY_BY_READING_H

#include "platform/file.h"
#include "slot_patch.h"

#include <cstdint>
#include <vector>

// Copies `length` bytes at `offset` of `in` to the same offset of `out`
// through `buffer`, a read and a write at a time. `copied` counts what was
// written: less than `length` only where `in` ended first. false on failure,
// with `status` read_error or write_error and errno.
bool copy_by_reading(const platform::File& in, const platform::File& out, std::uint64_t offset,
                     std::uint64_t length, std::vector<unsigned char>& buffer,
                     std::uint64_t& copied, PatchStatus& status);

#endif

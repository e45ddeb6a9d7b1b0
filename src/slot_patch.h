// The slot filter: copies a byte stream and writes a path into every patch
// slot it meets.
//
// A patch slot, as a target command carries it in its executable file:
//
//   offset 0   12 bytes  the keyword "-*-Patch-*-" and its NUL
//   offset 12   4 bytes  rest of the key field, copied unchanged
//   offset 16   ...      the path field: its first path length + 1 bytes are
//                        replaced by the path and a NUL; the rest of the field
//                        is copied and scanned like any other byte
//
// The slot does not record the path field's capacity: the caller must pass a
// path that fits the target's field.
#ifndef SLOTPATCH_SLOT_PATCH_H
#define SLOTPATCH_SLOT_PATCH_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// The 11 marker characters and the NUL that belongs to the match.
inline constexpr char patch_keyword[] = {'-', '*', '-', 'P', 'a', 't',
                                         'c', 'h', '-', '*', '-', '\0'};
inline constexpr std::size_t KEYWORD_SIZE = sizeof patch_keyword;

// The path field starts this many bytes after the slot's first byte.
inline constexpr std::size_t KEY_FIELD_SIZE = 16;

// Bytes read and written per step. Large enough that the per-call cost of
// the stream vanishes, small enough to stay in the CPU's second-level cache.
// Whole runs on 512 MiB took the same time, within noise, from 32 KiB to
// 1 MiB (bench/tool_bench).
inline constexpr std::size_t DEFAULT_BLOCK_SIZE = 128 * 1024;

enum class PatchStatus {
    ok,           // the whole input was copied and every slot patched
    read_error,   // reading the input failed; error_number holds errno
    write_error,  // writing the output failed; errno in error_number
    notice_error, // writing "Found keyword" to `notices` failed; errno too
    cut_short,    // the input ended inside a slot's key bytes or path bytes
};

struct PatchResult {
    PatchStatus status = PatchStatus::ok;
    int error_number = 0;    // errno of the failed call, for read/write errors
    std::uint64_t slots = 0; // slots found (and announced) so far
};

// Copies `in` to `out`, writing `path` and a NUL into every slot's path
// field, and writes "Found keyword\n" to `notices` once per slot. A keyword
// is found wherever it starts, except inside a slot already found (its key
// bytes and the bytes the path replaces). The output has exactly the input's
// length: a slot cut short by the end of the input is reported, never padded.
// Stops at the first failure; the caller decides what to do with a partial
// output. `block_size` must be at least 1.
PatchResult patch_stream(std::FILE* in, std::FILE* out, std::string_view path,
                         std::FILE* notices = stdout, std::size_t block_size = DEFAULT_BLOCK_SIZE);

// The scanner inside patch_stream, exposed for tests and benchmarks: the
// offset of the first keyword that starts in data[from, size) and lies wholly
// in data[0, size), or `size` when there is none.
std::size_t find_keyword(const unsigned char* data, std::size_t from, std::size_t size);

#endif

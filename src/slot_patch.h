// The slot filter: finds the patch slots of a byte stream and writes a path
// into each of them.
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

// What a scan tells as it goes.
class SlotSink {
public:
    virtual ~SlotSink() = default;
    // A slot whose keyword starts at `offset` of the input was found; slots
    // come in the order of their offsets. false stops the scan.
    virtual bool slot_found(std::uint64_t offset) = 0;
    // The scan wrote `size` bytes of a path field, from `offset` of the
    // input on, into the piece it was given.
    virtual void bytes_changed(std::uint64_t offset, std::size_t size) = 0;
};

// The slot filter itself: finds the slots of one input handed to it in
// consecutive pieces, of any sizes, and writes the path into their path
// fields in those pieces. It keeps no more than the last few bytes of a
// piece, for a keyword that goes on in the next one. How the pieces are
// read and where the patched bytes go is the caller's business.
class SlotScanner {
public:
    // `path` must outlive the scanner.
    explicit SlotScanner(std::string_view path);

    // Scans the input's next `size` bytes, held in `data`: writes the path and
    // its NUL over the path-field bytes among them and tells `sink` of each
    // slot and of each run of bytes it wrote. false when the sink stopped it.
    bool scan(unsigned char* data, std::size_t size, SlotSink& sink);

    // How many of the next bytes must pass through scan() if they are zeros
    // before skip_zeros() may take the rest: the rest of a slot, or of one
    // whose keyword the next byte (its NUL) would complete. 0 when a run of
    // zeros changes nothing (a keyword never starts with a NUL).
    std::uint64_t bytes_before_rest() const;

    // The most bytes_before_rest() can ever be: a slot's bytes after the
    // marker.
    std::uint64_t most_bytes_before_rest() const {
        return 1 + (KEY_FIELD_SIZE - KEYWORD_SIZE) + path_.size() + 1;
    }

    // Moves on over `size` bytes that are all zeros without looking at them.
    // Only when bytes_before_rest() is 0.
    void skip_zeros(std::uint64_t size);

    // The offset of the next byte, the number of bytes given so far.
    std::uint64_t position() const {
        return position_;
    }
    std::uint64_t slots() const {
        return slots_;
    }
    // True when the input ending here would cut a slot short.
    bool inside_slot() const {
        return field_ != Field::none;
    }

private:
    enum class Field { none, key, path };
    static constexpr std::size_t CARRY_SIZE = KEYWORD_SIZE - 1;

    bool found_at(std::uint64_t offset, SlotSink& sink);
    void keep_tail(const unsigned char* bytes, std::size_t size);

    std::string_view path_;
    std::uint64_t position_ = 0;
    std::uint64_t slots_ = 0;
    Field field_ = Field::none;  // inside a found slot: which part of it
    std::size_t field_done_ = 0; // bytes of that part passed so far
    // The last bytes before position_, where a keyword may have begun.
    unsigned char carry_[CARRY_SIZE] = {};
    std::size_t carried_ = 0;
};

// Copies `in` to `out`, writing `path` and a NUL into every slot's path
// field, and writes "Found keyword\n" to `notices` once per slot: the
// scanner over a stream, a block at a time. A keyword is found wherever it
// starts, except inside a slot already found (its key bytes and the bytes
// the path replaces). The output has exactly the input's length: a slot cut
// short by the end of the input is reported, never padded. Stops at the
// first failure; the caller decides what to do with a partial output.
// `block_size` must be at least 1.
PatchResult patch_stream(std::FILE* in, std::FILE* out, std::string_view path,
                         std::FILE* notices = stdout, std::size_t block_size = DEFAULT_BLOCK_SIZE);

// The line announcing a slot.
inline constexpr char FOUND_NOTICE[] = "Found keyword\n";

// The search inside the scanner, exposed for tests and benchmarks: the
// offset of the first keyword that starts in data[from, size) and lies wholly
// in data[0, size), or `size` when there is none.
std::size_t find_keyword(const unsigned char* data, std::size_t from, std::size_t size);

#endif

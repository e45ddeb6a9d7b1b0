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
// A slot made by include/slotpatch/slot.h ends its path field with an end
// mark (END_MARK): where the mark starts among the bytes the path and its
// NUL would replace, the path does not fit, and the scan stops there. A slot
// without the mark (every older target) records no room: the caller
// must pass a path that fits.
#ifndef SLOTPATCH_SLOT_PATCH_H
#define SLOTPATCH_SLOT_PATCH_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

// The 11 marker characters and the NUL that belongs to the match.
inline constexpr char patch_keyword[] = {'-', '*', '-', 'P', 'a', 't',
                                         'c', 'h', '-', '*', '-', '\0'};
inline constexpr std::size_t KEYWORD_SIZE = sizeof patch_keyword;

// The path field starts this many bytes after the slot's first byte.
inline constexpr std::size_t KEY_FIELD_SIZE = 16;

// The 16 bytes slot.h puts right after a slot's path field. No '-' and no
// NUL: no keyword can overlap them, whatever bytes stand around them; and
// the first byte appears nowhere else in them, so a broken match restarts
// at the byte that broke it.
inline constexpr unsigned char END_MARK[] = {0xFF, 'S', 'l', 'o', 't', 'p', 'a',  't',
                                             'c',  'h', ' ', 'E', 'n', 'd', 0xFE, 0x01};
inline constexpr std::size_t END_MARK_SIZE = sizeof END_MARK;

// Bytes read and written per step. Large enough that the per-call cost of
// the stream vanishes, small enough to stay in the CPU's second-level cache
// (bench/README.md).
inline constexpr std::size_t READ_STEP = 128 * 1024;

enum class PatchStatus {
    ok,           // the whole input was copied and every slot patched
    read_error,   // reading the input failed; error_number holds errno
    write_error,  // writing the output failed; errno in error_number
    notice_error, // writing "Found keyword" to `notices` failed; errno too
    cut_short,    // the input ended inside a slot's key bytes or path bytes
    too_long,     // a slot's end mark starts among the bytes the path replaces
};

struct PatchResult {
    PatchStatus status = PatchStatus::ok;
    int error_number = 0;    // errno of the failed call, for read/write errors
    std::uint64_t slots = 0; // slots found (and announced) so far
    // too_long: where the slot's keyword starts, and the bytes its field holds.
    std::uint64_t slot_offset = 0;
    std::uint64_t room = 0;
};

// What a sink answers the scan it is told of a slot by: go on, or stop,
// because writing the slot's notice failed or because the writer of the new
// file failed. The sink keeps the errno and the writer's own status; the
// scan only stops.
enum class SinkResult { go_on, notice_failed, writer_failed };

// What a scan tells as it goes.
class SlotSink {
public:
    virtual ~SlotSink() = default;
    // A slot whose keyword starts at `offset` of the input was found; slots
    // come in the order of their offsets. Anything but go_on stops the scan.
    virtual SinkResult slot_found(std::uint64_t offset) = 0;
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
    // slot and of each run of bytes it wrote. false when the sink stopped it,
    // or when a slot's field is too small for the path (too_long()).
    bool scan(unsigned char* data, std::size_t size, SlotSink& sink);

    // True once a slot's end mark was found among the bytes the path
    // replaces; the scan went no further. The slot's offset, and how many
    // bytes its field holds.
    bool too_long() const {
        return too_long_;
    }
    std::uint64_t too_long_slot() const {
        return mark_first_ - KEY_FIELD_SIZE;
    }
    std::uint64_t room() const {
        return room_;
    }
    // Makes `result` say so: too_long, with the slot's offset and room.
    void report_too_long(PatchResult& result) const {
        result.status = PatchStatus::too_long;
        result.slot_offset = too_long_slot();
        result.room = room_;
    }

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

    // Where in the piece the scan goes on after a step, none when it stops.
    using Reached = std::optional<std::size_t>;
    Reached pass_key(std::size_t pos, std::size_t size);
    Reached write_path(unsigned char* data, std::size_t pos, std::size_t size, std::uint64_t base,
                       SlotSink& sink);
    Reached look_for_keyword(const unsigned char* data, std::size_t pos, std::size_t size,
                             std::uint64_t base, SlotSink& sink);
    Reached look_across_carry(const unsigned char* data, std::size_t pos, std::size_t size,
                              std::uint64_t base, SlotSink& sink);
    bool found_at(std::uint64_t offset, SlotSink& sink);
    void keep_tail(const unsigned char* bytes, std::size_t size);
    bool watch_for_mark(const unsigned char* data, std::size_t size, std::uint64_t offset);

    std::string_view path_;
    std::uint64_t position_ = 0;
    std::uint64_t slots_ = 0;
    Field field_ = Field::none;  // inside a found slot: which part of it
    std::size_t field_done_ = 0; // bytes of that part passed so far
    // The last bytes before position_, where a keyword may have begun.
    unsigned char carry_[CARRY_SIZE] = {};
    std::size_t carried_ = 0;
    // The look for the last found slot's end mark, over the input's bytes
    // as they were: a mark starting in [mark_first_, mark_limit_) means the
    // path does not fit; the look goes on until no such mark can be there.
    bool watching_ = false;
    std::uint64_t mark_first_ = 0;
    std::uint64_t mark_limit_ = 0;
    std::uint64_t mark_next_ = 0; // the next offset to look at
    std::size_t mark_matched_ = 0;
    bool too_long_ = false;
    std::uint64_t room_ = 0;
};

// Copies `in` to `out`, writing `path` and a NUL into every slot's path
// field, and writes "Found keyword\n" to `notices` once per slot: the
// scanner over a stream, a read step at a time. A keyword is found wherever it
// starts, except inside a slot already found (its key bytes and the bytes
// the path replaces). The output has exactly the input's length: a slot cut
// short by the end of the input is reported, never padded. Stops at the
// first failure; the caller decides what to do with a partial output.
// `read_step` must be at least 1.
PatchResult patch_stream(std::FILE* in, std::FILE* out, std::string_view path,
                         std::FILE* notices = stdout, std::size_t read_step = READ_STEP);

// The line announcing a slot.
inline constexpr char FOUND_NOTICE[] = "Found keyword\n";

// Writes FOUND_NOTICE to `notices`: go_on, or notice_failed with the errno
// in `error_number` (0 where the stream set none).
SinkResult write_found_notice(std::FILE* notices, int& error_number);

// The search inside the scanner, exposed for tests and benchmarks: the
// offset of the first keyword that starts in data[from, size) and lies wholly
// in data[0, size), or `size` when there is none.
// The vector search where the processor has it (AVX2), else the plain one,
// chosen once at run time.
std::size_t find_keyword(const unsigned char* data, std::size_t from, std::size_t size);

// The same by the path asked for: `vector` falls back to the plain search
// where the processor or the build has no vector search.
enum class SearchPath { plain, vector };
std::size_t find_keyword_by(SearchPath path, const unsigned char* data, std::size_t from,
                            std::size_t size);
// True when `vector` means the vector search here.
bool vector_search_available();

#endif

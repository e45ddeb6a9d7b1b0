// How the patched bytes reach the new file: the writer half of the
// streaming pass (streaming_pass.h).
//
// The pass hands the writer the input a window at a time, in file order,
// each window with the input's bytes already patched and a list of the
// blocks in it that hold changed bytes. The writer gives the new file those
// blocks from the window itself, and every other block from the input: as
// blocks shared with it where the file system shares blocks between files
// (platform::share_blocks), else copied inside the system without a trip
// through the process (platform::copy_in_system), else written from the
// window, as a plain read-and-write copy does. Holes of the input are left
// out of the new file, which stays sparse.
#ifndef SLOTPATCH_FILE_WRITER_H
#define SLOTPATCH_FILE_WRITER_H

#include "platform/file.h"
#include "slot_patch.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

// A run of bytes [first, second) within a window.
using ByteRange = std::pair<std::size_t, std::size_t>;

struct Window {
    std::uint64_t offset = 0;      // where it lies, in the input and in the new file
    std::size_t size = 0;          // bytes in it
    unsigned char* data = nullptr; // its `size` bytes, patched
    // The bytes stand for part of a hole of the input: they were not read,
    // and only the blocks in `changed` are written.
    bool zeros = false;
    // The blocks that hold changed bytes, as ranges in order, apart from
    // each other, each starting at a multiple of the unit and ending at
    // one or at the window's end.
    std::vector<ByteRange> changed;
};

// Adds the bytes [offset, offset + size) of the input, which lie in
// `window`, to its changed blocks. Called in the order of the offsets.
void mark_changed(Window& window, std::uint64_t offset, std::size_t size, std::size_t unit);

class FileWriter {
public:
    // Writes windows of `in` into `out`. Windows start at multiples of the
    // unit in which the file system shares blocks (the caller's to see to).
    // Without `share_or_copy` every byte is written from the windows.
    FileWriter(const platform::File& in, const platform::File& out, bool share_or_copy = true);

    // Makes the new file `length` bytes long before any window: a hole,
    // which the windows then fill. false on failure.
    bool begin(std::uint64_t length);

    // Gives the new file the bytes of `window`. The window may be reused
    // once this returns. false on failure, with status() and error_number().
    bool put(const Window& window);

    // Makes now the copy held back to make one call of several, for when no
    // window is waiting and holding it back would leave the copy idle (where
    // blocks are shared, a call costs the same whatever it covers, and
    // waiting costs nothing: it is held on). false on failure.
    bool copy_held_back();

    // Finishes what is still pending and makes the new file `length` bytes
    // long. false on failure.
    bool finish(std::uint64_t length);

    // write_error for a failure of the new file's side, read_error when a
    // read of the input failed or found it shorter than before (errno 0).
    PatchStatus status() const {
        return status_;
    }
    int error_number() const {
        return error_number_;
    }

    // How the blocks outside `changed` went: shared with the input, copied
    // inside the system, or written from the windows; `trying` until the
    // first such block.
    enum class Mode { trying, sharing, copying, writing };
    Mode mode() const {
        return mode_;
    }

private:
    bool put_unchanged(const Window& window, std::size_t from, std::size_t to);
    bool write(const Window& window, std::size_t from, std::size_t to);
    bool flush_pending();
    // One call of share_blocks (`how` sharing) or copy_in_system: true when
    // it copied everything; else `offered` false where the system copies
    // no further, true when it failed (status() tells).
    bool system_copy(Mode how, std::uint64_t offset, std::uint64_t length, std::uint64_t& copied,
                     bool& offered);
    bool copy_by_reading(std::uint64_t offset, std::uint64_t length);
    bool fail(PatchStatus status, int error_number);

    const platform::File& in_;
    const platform::File& out_;
    Mode mode_;
    // Unchanged bytes of windows already given back, copied in one call.
    std::uint64_t pending_begin_ = 0;
    std::uint64_t pending_end_ = 0;
    std::vector<unsigned char> scratch_; // for copy_by_reading
    PatchStatus status_ = PatchStatus::ok;
    int error_number_ = 0;
};

#endif

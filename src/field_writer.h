// The slots' path fields written into a new file that holds, or is being
// given, every byte of the input: the writer half of the chunked pass
// (chunked_pass.h).
#ifndef SLOTPATCH_FIELD_WRITER_H
#define SLOTPATCH_FIELD_WRITER_H

#include "platform/file.h"
#include "slot_patch.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A copy of the input into the new file that is still going on: the writes
// of path fields wait for it to pass them, so that it never writes over
// them.
class CopyInProgress {
public:
    virtual ~CopyInProgress() = default;
    // Waits until every byte before `end` is copied. false where the copy
    // failed or the input ended before `end`, with status() and
    // error_number() telling which.
    virtual bool wait_until(std::uint64_t end) = 0;
    virtual PatchStatus status() const = 0;
    virtual int error_number() const = 0;
};

// The slots' path fields, written into a new file that holds every byte of
// the input: in blocks shared with it, or copied by `copy` (which the
// writes then wait for). The blocks that hold a field are read from the
// input, patched and written whole, so that the file system never reads a
// block of the new file to change part of it; neighbouring blocks go in one
// write, up to a bounded size.
class FieldWriter {
public:
    // `length` is the new file's, `unit` its unit (a power of two).
    FieldWriter(const platform::File& in, const platform::File& out, std::size_t unit,
                std::string_view path, std::uint64_t length, CopyInProgress* copy = nullptr);

    // The path and its NUL at `field`, which lies with them inside the file.
    // Called in the order of the offsets. false on failure.
    bool add(std::uint64_t field);

    // Writes what is still pending. false on failure.
    bool finish();

    // As FileWriter's.
    PatchStatus status() const {
        return status_;
    }
    int error_number() const {
        return error_number_;
    }

private:
    bool flush(std::uint64_t upto);
    bool fail(PatchStatus status, int error_number);

    const platform::File& in_;
    const platform::File& out_;
    std::size_t unit_;
    CopyInProgress* copy_;    // none where the blocks are shared
    std::string field_bytes_; // the path and its NUL
    std::uint64_t length_;
    std::uint64_t begin_ = 0; // the pending blocks: [begin_, end_)
    std::uint64_t end_ = 0;
    std::vector<std::uint64_t> fields_; // with bytes at or after begin_
    std::vector<unsigned char> buffer_;
    PatchStatus status_ = PatchStatus::ok;
    int error_number_ = 0;
};

#endif

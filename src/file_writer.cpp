#include "file_writer.h"

#include "copy_by_reading.h"
#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Unchanged bytes collected before one call. Where blocks are shared, a call
// costs about the same whatever it covers, and XFS locks both files during
// it, holding off the reads of the scan: few large calls (bench/README.md).
// Where bytes are copied, little is held back, so that little is left to
// copy after the last window (and the writer copies whenever it would wait,
// see copy_held_back()).
constexpr std::uint64_t SHARE_LIMIT = 256 * 1024 * 1024;
constexpr std::uint64_t COPY_LIMIT = 8 * 1024 * 1024;

std::size_t align_down(std::uint64_t value, std::size_t unit) {
    return static_cast<std::size_t>(value & ~static_cast<std::uint64_t>(unit - 1));
}

} // namespace

void mark_changed(Window& window, std::uint64_t offset, std::size_t size, std::size_t unit) {
    const std::uint64_t from = offset - window.offset;
    const std::size_t begin = align_down(from, unit);
    const std::size_t end =
        std::min<std::size_t>(window.size, align_down(from + size + unit - 1, unit));
    if (!window.changed.empty() && window.changed.back().second >= begin) {
        window.changed.back().second = std::max(window.changed.back().second, end);
    } else {
        window.changed.emplace_back(begin, end);
    }
}

FileWriter::FileWriter(const platform::File& in, const platform::File& out, bool share_or_copy)
    : in_(in), out_(out), mode_(share_or_copy ? Mode::trying : Mode::writing) {}

bool FileWriter::fail(PatchStatus status, int error_number) {
    status_ = status;
    error_number_ = error_number;
    return false;
}

bool FileWriter::write(const Window& window, std::size_t from, std::size_t to) {
    if (from < to &&
        !platform::write_at(out_, window.offset + from, window.data + from, to - from)) {
        return fail(PatchStatus::write_error, errno);
    }
    return true;
}

bool FileWriter::put(const Window& window) {
    if (mode_ == Mode::writing && !window.zeros) {
        // Nothing is copied inside the system: the window as it stands, in
        // one write.
        return write(window, 0, window.size);
    }
    std::size_t at = 0;
    for (const auto& [begin, end] : window.changed) {
        if (!put_unchanged(window, at, begin) || !write(window, begin, end)) {
            return false;
        }
        at = end;
    }
    return put_unchanged(window, at, window.size);
}

bool FileWriter::put_unchanged(const Window& window, std::size_t from, std::size_t to) {
    if (from == to || window.zeros) {
        return true; // a hole stays a hole
    }
    const std::uint64_t begin = window.offset + from;
    const std::uint64_t end = window.offset + to;
    switch (mode_) {
    case Mode::writing:
        return write(window, from, to);
    case Mode::trying: {
        // The first unchanged bytes tell how the system can give the new file
        // the input's bytes; where it cannot, they and all that follow come
        // from the windows.
        std::uint64_t copied = 0;
        for (const Mode how : {Mode::sharing, Mode::copying}) {
            bool offered = false;
            if (system_copy(how, begin, end - begin, copied, offered)) {
                mode_ = how;
                return true;
            }
            if (offered) {
                return false; // it failed
            }
        }
        mode_ = Mode::writing;
        return write(window, from + static_cast<std::size_t>(copied), to);
    }
    case Mode::sharing:
    case Mode::copying:
        break;
    }
    // Copied later, together with the unchanged bytes of the next windows: the
    // blocks in between are written now, and no byte is written twice.
    if (begin != pending_end_ && !flush_pending()) {
        return false;
    }
    if (pending_begin_ == pending_end_) {
        pending_begin_ = begin;
    }
    pending_end_ = end;
    const std::uint64_t limit = mode_ == Mode::sharing ? SHARE_LIMIT : COPY_LIMIT;
    return pending_end_ - pending_begin_ < limit || flush_pending();
}

bool FileWriter::flush_pending() {
    const std::uint64_t begin = pending_begin_;
    const std::uint64_t length = pending_end_ - pending_begin_;
    pending_begin_ = pending_end_;
    if (length == 0) {
        return true;
    }
    std::uint64_t copied = 0;
    // Shared where blocks are shared; what that does not take (a range
    // ending unaligned where a file that grew meanwhile no longer ends) is
    // copied.
    for (const Mode how : {Mode::sharing, Mode::copying}) {
        bool offered = false;
        if (how == Mode::sharing && mode_ != Mode::sharing) {
            continue;
        }
        if (system_copy(how, begin, length, copied, offered)) {
            return true;
        }
        if (offered) {
            return false; // it failed
        }
    }
    // The system stopped copying part of the way: the windows of these
    // bytes are gone, so they are read again.
    return copy_by_reading(begin + copied, length - copied);
}

bool FileWriter::copy_held_back() {
    return mode_ != Mode::copying || flush_pending();
}

bool FileWriter::system_copy(Mode how, std::uint64_t offset, std::uint64_t length,
                             std::uint64_t& copied, bool& offered) {
    const platform::Copy outcome =
        how == Mode::sharing ? platform::share_blocks(in_, out_, offset, length, copied)
                             : platform::copy_in_system(in_, out_, offset, length, copied);
    offered = outcome != platform::Copy::not_offered;
    if (outcome == platform::Copy::failed) {
        fail(PatchStatus::write_error, errno);
    }
    return outcome == platform::Copy::done;
}

bool FileWriter::copy_by_reading(std::uint64_t offset, std::uint64_t length) {
    std::uint64_t copied = 0;
    PatchStatus status = PatchStatus::ok;
    if (!::copy_by_reading(in_, out_, offset, length, scratch_, copied, status)) {
        return fail(status, errno);
    }
    // Shorter than when it was read: it changed during the run.
    return copied == length || fail(PatchStatus::read_error, 0);
}

bool FileWriter::begin(std::uint64_t length) {
    return platform::set_length(out_, length) || fail(PatchStatus::write_error, errno);
}

bool FileWriter::finish(std::uint64_t length) {
    if (!flush_pending()) {
        return false;
    }
    // Only a hole at the end leaves the new file short of its length.
    return platform::set_length(out_, length) || fail(PatchStatus::write_error, errno);
}

#include "copy_ahead.h"

#include "copy_by_reading.h"
#include "platform/interrupts.h"
#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

// Bytes per call of the copy: large enough that calls cost nothing beside
// it, small enough that the scan's writes wait little for it, and that a
// stop comes soon.
constexpr std::uint64_t COPY_PIECE = 16 * 1024 * 1024;

// Copied before the thread starts, to learn whether the system copies.
constexpr std::uint64_t FIRST_COPY = 64 * 1024;

} // namespace

platform::Copy CopyAhead::start() {
    std::uint64_t data = 0;
    std::uint64_t data_end = 0;
    if (!platform::set_length(out_, size_)) {
        return platform::Copy::failed;
    }
    if (!platform::next_data(in_, 0, size_, data, data_end) || data == data_end) {
        return platform::Copy::not_offered; // or only a hole: nothing to copy
    }
    std::uint64_t copied = 0;
    const platform::Copy first =
        platform::copy_in_system(in_, out_, data, std::min(FIRST_COPY, data_end - data), copied);
    if (first != platform::Copy::done) {
        return first;
    }
    done_ = data + copied;
    try {
        const platform::InterruptsHeld held; // only the pass's own thread takes them
        thread_ = std::thread([this, data_end] { copy_rest(data_end); });
    } catch (const std::system_error&) {
        return platform::Copy::not_offered;
    }
    return platform::Copy::done;
}

// Copies from done_ on; `data_end` ends the stretch of data it lies in.
void CopyAhead::copy_rest(std::uint64_t data_end) {
    std::uint64_t at = done_;
    while (at < size_) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        // Looked for once per stretch: where a file system finds a hole by
        // walking its blocks (tmpfs), a look costs as much as the stretch.
        if (at >= data_end && !platform::next_data(in_, at, size_, at, data_end)) {
            return end(PatchStatus::read_error, errno);
        }
        advance(at); // past the hole before it
        const std::uint64_t length = std::min(COPY_PIECE, data_end - at);
        bool ended = false;
        if (length > 0 && !copy_piece(at, length, ended)) {
            return;
        }
        if (ended) {
            break;
        }
        at += length;
        advance(at);
    }
    end(PatchStatus::ok, 0);
}

// One piece, inside the system, or read and written where the system
// copies no further (or the input ends in it: `ended`).
bool CopyAhead::copy_piece(std::uint64_t offset, std::uint64_t length, bool& ended) {
    std::uint64_t copied = 0;
    switch (platform::copy_in_system(in_, out_, offset, length, copied)) {
    case platform::Copy::done:
        return true;
    case platform::Copy::failed:
        end(PatchStatus::write_error, errno);
        return false;
    case platform::Copy::not_offered:
        break;
    }
    std::uint64_t written = 0;
    PatchStatus status = PatchStatus::ok;
    if (!copy_by_reading(in_, out_, offset + copied, length - copied, buffer_, written, status)) {
        end(status, errno);
        return false;
    }
    ended = copied + written < length;
    advance(offset + copied + written);
    return true;
}

void CopyAhead::advance(std::uint64_t to) {
    {
        const std::lock_guard lock(mutex_);
        done_ = std::max(done_, to);
    }
    moved_.notify_all();
}

void CopyAhead::end(PatchStatus status, int error_number) {
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        status_ = status;
        error_number_ = error_number;
    }
    moved_.notify_all();
}

bool CopyAhead::wait_until(std::uint64_t end) {
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] { return done_ >= end || ended_; });
    return reached(end);
}

// Whether every byte before `end` is copied; called once the copy has come
// there or ended. A copy that ended short of it without a fault of its own
// found the input ending before bytes the scan read: it changed meanwhile.
bool CopyAhead::reached(std::uint64_t end) {
    if (done_ >= end) {
        return true;
    }
    if (status_ == PatchStatus::ok) {
        status_ = PatchStatus::read_error;
        error_number_ = 0;
    }
    return false;
}

void CopyAhead::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool CopyAhead::finish(std::uint64_t end) {
    if (thread_.joinable()) {
        thread_.join();
    }
    return reached(end) && status_ == PatchStatus::ok;
}

#include "copy_by_reading.h"

#include "platform/io.h"

#include <algorithm>

bool copy_by_reading(const platform::File& in, const platform::File& out, std::uint64_t offset,
                     std::uint64_t length, std::vector<unsigned char>& buffer,
                     std::uint64_t& copied, PatchStatus& status) {
    buffer.resize(READ_STEP);
    copied = 0;
    while (copied < length) {
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, buffer.size()));
        std::size_t got = 0;
        if (!platform::read_at(in, offset + copied, buffer.data(), step, got)) {
            status = PatchStatus::read_error;
            return false;
        }
        if (got > 0 && !platform::write_at(out, offset + copied, buffer.data(), got)) {
            status = PatchStatus::write_error;
            return false;
        }
        copied += got;
        if (got < step) {
            break; // shorter than when it was opened
        }
    }
    return true;
}

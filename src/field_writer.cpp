#include "field_writer.h"

#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Blocks collected for one write of path fields.
constexpr std::uint64_t FIELD_WRITE_LIMIT = 256 * 1024;

} // namespace

FieldWriter::FieldWriter(const platform::File& in, const platform::File& out, std::size_t unit,
                         std::string_view path, std::uint64_t length, CopyInProgress* copy)
    : in_(in), out_(out), unit_(unit), copy_(copy), field_bytes_(std::string(path) + '\0'),
      length_(length) {}

bool FieldWriter::fail(PatchStatus status, int error_number) {
    status_ = status;
    error_number_ = error_number;
    return false;
}

bool FieldWriter::add(std::uint64_t field) {
    const std::uint64_t first = field & ~static_cast<std::uint64_t>(unit_ - 1);
    const std::uint64_t last =
        std::min<std::uint64_t>(length_, (field + field_bytes_.size() + unit_ - 1) &
                                             ~static_cast<std::uint64_t>(unit_ - 1));
    if (fields_.empty()) {
        begin_ = first;
        end_ = last;
    } else if (first > end_) {
        if (!flush(end_)) {
            return false;
        }
        begin_ = first;
        end_ = last;
    } else {
        // Joined to the pending blocks; what lies before this field's first
        // block goes now if they grew too large.
        if (last - begin_ > FIELD_WRITE_LIMIT && first > begin_ && !flush(first)) {
            return false;
        }
        end_ = std::max(end_, last);
    }
    fields_.push_back(field);
    return true;
}

// Writes the pending blocks before `upto`, with every field's bytes in them.
bool FieldWriter::flush(std::uint64_t upto) {
    if (copy_ != nullptr && !copy_->wait_until(upto)) {
        return fail(copy_->status(), copy_->error_number());
    }
    const auto size = static_cast<std::size_t>(upto - begin_);
    buffer_.resize(size);
    std::size_t got = 0;
    if (!platform::read_at(in_, begin_, buffer_.data(), size, got)) {
        return fail(PatchStatus::read_error, errno);
    }
    if (got < size) {
        // Shorter than when it was read: it changed during the run.
        return fail(PatchStatus::read_error, 0);
    }
    std::size_t done = 0; // fields wholly before `upto`
    for (const std::uint64_t field : fields_) {
        const std::uint64_t from = std::max(field, begin_);
        const std::uint64_t to = std::min<std::uint64_t>(field + field_bytes_.size(), upto);
        if (from < to) {
            std::memcpy(buffer_.data() + (from - begin_), field_bytes_.data() + (from - field),
                        static_cast<std::size_t>(to - from));
        }
        if (field + field_bytes_.size() <= upto) {
            ++done;
        }
    }
    // Written into fresh blocks, not over shared ones (see free_blocks).
    if (copy_ == nullptr && !platform::free_blocks(out_, begin_, size) && errno != EOPNOTSUPP &&
        errno != ENOTSUP) {
        return fail(PatchStatus::write_error, errno);
    }
    if (!platform::write_at(out_, begin_, buffer_.data(), size)) {
        return fail(PatchStatus::write_error, errno);
    }
    fields_.erase(fields_.begin(), fields_.begin() + static_cast<std::ptrdiff_t>(done));
    begin_ = upto;
    return true;
}

bool FieldWriter::finish() {
    if (fields_.empty()) {
        return true;
    }
    const bool written = flush(end_);
    fields_.clear();
    return written;
}

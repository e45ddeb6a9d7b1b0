#include "chunked_pass.h"

#include "field_writer.h"
#include "platform/interrupts.h"
#include "platform/io.h"

#include <cerrno>
#include <vector>

namespace {

// The pass where the new file holds every byte of the input, in blocks
// shared with it, or being copied by `copy`: the scan in chunks, and the
// path fields written.
class ChunkedPass : public ChunkSink {
public:
    ChunkedPass(const platform::File& in, const platform::File& out, std::uint64_t size,
                std::size_t unit, std::string_view path, std::FILE* notices, CopyAhead* copy)
        : source_(in), out_(out), size_(size), path_(path), notices_(notices), copy_(copy),
          writer_(in, out, unit, path, size, copy) {}

    PatchResult run(const ChunkPlan& plan);

    SinkResult slot_found(std::uint64_t) override {
        return write_found_notice(notices_, notice_errno_);
    }
    SinkResult path_at(std::uint64_t offset) override {
        if (copy_ == nullptr) {
            return writer_.add(offset) ? SinkResult::go_on : SinkResult::writer_failed;
        }
        // Kept until the copy has passed them, so that the scan runs on
        // ahead of the copy rather than in step with it, where its reads
        // would meet the copy's in the same pages.
        if (deferred_.size() == MOST_DEFERRED_FIELDS && !write_deferred()) {
            return SinkResult::writer_failed;
        }
        deferred_.push_back(offset);
        return SinkResult::go_on;
    }

private:
    static constexpr std::size_t MOST_DEFERRED_FIELDS = 64 * 1024;

    PatchResult scan(const ChunkPlan& plan, std::uint64_t& end);
    bool write_deferred();

    FileChunkSource source_;
    const platform::File& out_;
    std::uint64_t size_;
    std::string_view path_;
    std::FILE* notices_;
    CopyAhead* copy_;
    FieldWriter writer_;
    std::vector<std::uint64_t> deferred_; // path fields not yet given to writer_
    int notice_errno_ = 0;
};

bool ChunkedPass::write_deferred() {
    for (const std::uint64_t field : deferred_) {
        if (!writer_.add(field)) {
            return false;
        }
    }
    deferred_.clear();
    return true;
}

// The scan, with every path field written but the last ones; `end` is how
// far the input reached.
PatchResult ChunkedPass::scan(const ChunkPlan& plan, std::uint64_t& end) {
    const ChunkScanResult scan = scan_in_chunks(source_, size_, path_, *this, plan);
    PatchResult result = scan.result;
    end = scan.end;
    switch (scan.stopped) {
    case SinkResult::go_on:
        break;
    case SinkResult::notice_failed:
        result.error_number = notice_errno_;
        break;
    case SinkResult::writer_failed:
        result.status = writer_.status();
        result.error_number = writer_.error_number();
        break;
    }
    return result;
}

// What the pass comes to: the scan's fault first, then the copy's, then
// the writer's.
PatchResult ChunkedPass::run(const ChunkPlan& plan) {
    std::uint64_t end = 0;
    PatchResult result = scan(plan, end);
    if (result.status != PatchStatus::ok) {
        return result; // the copy stops with it (~CopyAhead)
    }
    if (!write_deferred() || !writer_.finish()) {
        result.status = writer_.status();
        result.error_number = writer_.error_number();
    } else if (copy_ != nullptr && !copy_->finish(end)) {
        result.status = copy_->status();
        result.error_number = copy_->error_number();
    } else if (end < size_ && !platform::set_length(out_, end)) {
        // The input ended early: the new file has the length read.
        result.status = PatchStatus::write_error;
        result.error_number = errno;
    }
    return result;
}

} // namespace

bool FileChunkSource::read_at(std::uint64_t offset, unsigned char* buffer, std::size_t size,
                              std::size_t& got) const {
    return platform::read_at(file_, offset, buffer, size, got);
}

bool FileChunkSource::next_data(std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
                                std::uint64_t& end) const {
    return platform::next_data(file_, offset, length, start, end);
}

void FileChunkSource::around_thread_start(const std::function<void()>& start) const {
    const platform::InterruptsHeld held;
    start();
}

PatchResult run_chunked_pass(const platform::File& in, const platform::File& out,
                             std::uint64_t size, std::size_t unit, std::string_view path,
                             std::FILE* notices, const ChunkPlan& plan, CopyAhead* copy) {
    return ChunkedPass(in, out, size, unit, path, notices, copy).run(plan);
}

#include "chunk_scan.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

// A keyword, and where an end mark starts among the bytes the path would
// replace if it is a slot (NONE: nowhere).
struct Candidate {
    std::uint64_t offset;
    std::uint64_t mark;
};

// One chunk's findings, in one place of the ring of chunks in flight.
struct ChunkFindings {
    std::vector<Candidate> candidates; // in file order
    std::uint64_t end = NONE;          // where the input ended early, if it did
    int error_number = 0;              // a read failed: its errno
    bool failed = false;
    bool ready = false; // filled, not yet taken
};

// The first end mark that starts in data[from, from + count) and lies
// wholly in data[0, size), or NONE.
std::uint64_t first_mark(const unsigned char* data, std::size_t size, std::size_t from,
                         std::size_t count) {
    const std::size_t stop = std::min(size, from + count);
    while (from < stop) {
        const void* hit = std::memchr(data + from, END_MARK[0], stop - from);
        if (hit == nullptr) {
            break;
        }
        const auto at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
        if (size - at >= END_MARK_SIZE && std::memcmp(data + at, END_MARK, END_MARK_SIZE) == 0) {
            return at;
        }
        from = at + 1;
    }
    return NONE;
}

// Where the scan last asked for the input's data: from `asked` on, the
// next stretch of it is [start, end). Shared by the threads and kept from
// one chunk to the next, since some file systems find a hole by walking
// every block up to it (tmpfs): a look per chunk would cost as much as the
// rest of the stretch each time.
struct KnownData {
    std::uint64_t asked = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct AlignedDelete {
    void operator()(unsigned char* p) const {
        ::operator delete[](p, std::align_val_t {64});
    }
};
using Buffer = std::unique_ptr<unsigned char[], AlignedDelete>;

Buffer make_buffer(std::size_t size) {
    return Buffer(static_cast<unsigned char*>(::operator new[](size, std::align_val_t {64})));
}

class ChunkScan {
public:
    ChunkScan(const ChunkSource& source, std::uint64_t size, std::string_view path, ChunkSink& sink,
              const ChunkPlan& plan)
        : source_(source), size_(size), path_(path), sink_(sink),
          chunk_size_(std::max<std::size_t>(plan.chunk_size, 1)),
          overlap_(chunk_overlap(path.size())), chunks_((size + chunk_size_ - 1) / chunk_size_),
          wanted_threads_(plan.threads > 1 ? plan.threads : 0), search_(plan.search),
          ring_(std::max<std::size_t>(2, 2 * std::size_t {wanted_threads_})) {}
    ChunkScan(const ChunkScan&) = delete;
    ChunkScan& operator=(const ChunkScan&) = delete;
    ~ChunkScan() {
        stop_threads();
    }

    ChunkScanResult run();

private:
    bool find_out_sparseness();
    void start_threads();
    void stop_threads();
    void work(unsigned char* buffer);
    void fill(std::uint64_t index, unsigned char* buffer, ChunkFindings& findings) const;
    bool read_chunk(std::uint64_t start, std::size_t wanted, unsigned char* buffer,
                    ChunkFindings& findings, std::size_t& valid) const;
    bool data_from(std::uint64_t at, std::uint64_t& start, std::uint64_t& end) const;
    bool take(const ChunkFindings& findings);

    const ChunkSource& source_;
    std::uint64_t size_;
    std::string_view path_;
    ChunkSink& sink_;
    std::size_t chunk_size_;
    std::size_t overlap_;
    std::uint64_t chunks_;
    unsigned wanted_threads_;
    SearchPath search_;
    bool sparse_ = true; // holes may lie in the input: ask where its data is
    mutable std::mutex known_mutex_;
    mutable KnownData known_;

    std::vector<ChunkFindings> ring_;
    std::vector<Buffer> buffers_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable freed_;
    std::uint64_t next_ = 0;  // the next chunk a thread takes
    std::uint64_t taken_ = 0; // chunks taken in order by the caller
    bool stopped_ = false;

    // The slot rules, in file order.
    std::uint64_t free_from_ = 0; // past the last slot's replaced bytes
    std::uint64_t end_;           // where the input ends
    ChunkScanResult outcome_;
};

bool ChunkScan::find_out_sparseness() {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!source_.next_data(0, size_, start, end)) {
        outcome_.result.status = PatchStatus::read_error;
        outcome_.result.error_number = errno;
        return false;
    }
    sparse_ = start != 0 || end != size_;
    known_ = {0, start, end}; // the first chunk's look
    return true;
}

// The next stretch of data at or after `at`: [start, end). false with errno.
bool ChunkScan::data_from(std::uint64_t at, std::uint64_t& start, std::uint64_t& end) const {
    const std::lock_guard lock(known_mutex_);
    if (at < known_.asked || at >= known_.end) {
        if (!source_.next_data(at, size_, known_.start, known_.end)) {
            known_ = {};
            return false;
        }
        known_.asked = at;
    }
    start = std::max(known_.start, at);
    end = known_.end;
    return true;
}

// Reads [start, start + wanted) into `buffer`, zeros for holes; `valid`
// tells how many bytes came, short where the input ended early.
bool ChunkScan::read_chunk(std::uint64_t start, std::size_t wanted, unsigned char* buffer,
                           ChunkFindings& findings, std::size_t& valid) const {
    const std::uint64_t stop = start + wanted;
    std::uint64_t at = start;
    while (at < stop) {
        std::uint64_t data = at;
        std::uint64_t data_end = stop;
        if (sparse_) {
            if (!data_from(at, data, data_end)) {
                findings.failed = true;
                findings.error_number = errno;
                return false;
            }
            data = std::min(data, stop);
            data_end = std::min(data_end, stop);
        }
        std::memset(buffer + (at - start), 0, static_cast<std::size_t>(data - at));
        if (data >= stop) {
            break;
        }
        const auto piece = static_cast<std::size_t>(data_end - data);
        std::size_t got = 0;
        if (!source_.read_at(data, buffer + (data - start), piece, got)) {
            findings.failed = true;
            findings.error_number = errno;
            return false;
        }
        if (got < piece) {
            findings.end = data + got;
            valid = static_cast<std::size_t>(findings.end - start);
            return true;
        }
        at = data_end;
    }
    valid = wanted;
    return true;
}

// Lists the keywords that start in chunk `index`, with their end marks.
void ChunkScan::fill(std::uint64_t index, unsigned char* buffer, ChunkFindings& findings) const {
    const std::uint64_t start = index * chunk_size_;
    const auto own = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, size_ - start));
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(own + overlap_, size_ - start));
    std::size_t valid = 0;
    if (!read_chunk(start, wanted, buffer, findings, valid)) {
        return;
    }
    // Keywords that start in the chunk's own bytes and lie wholly in what
    // was read.
    const std::size_t search_end = std::min(valid, own + KEYWORD_SIZE - 1);
    std::size_t at = 0;
    for (;;) {
        const std::size_t found = find_keyword_by(search_, buffer, at, search_end);
        if (found >= search_end) {
            break;
        }
        const std::uint64_t mark =
            first_mark(buffer, valid, found + KEY_FIELD_SIZE, path_.size() + 1);
        findings.candidates.push_back({start + found, mark == NONE ? NONE : start + mark});
        at = found + KEYWORD_SIZE; // keywords never overlap
    }
}

// The slot rules over one chunk's keywords, in file order. false when the
// scan ends here.
bool ChunkScan::take(const ChunkFindings& findings) {
    PatchResult& result = outcome_.result;
    if (findings.failed) {
        result.status = PatchStatus::read_error;
        result.error_number = findings.error_number;
        return false;
    }
    const std::uint64_t end = std::min(end_, findings.end);
    for (const Candidate& candidate : findings.candidates) {
        if (candidate.offset < free_from_) {
            continue; // inside the last slot's key bytes or replaced bytes
        }
        ++result.slots;
        if (!sink_.slot_found(candidate.offset)) {
            result.status = PatchStatus::notice_error;
            return false;
        }
        const std::uint64_t field = candidate.offset + KEY_FIELD_SIZE;
        if (candidate.mark != NONE) {
            result.status = PatchStatus::too_long;
            result.slot_offset = candidate.offset;
            result.room = candidate.mark - field;
            return false;
        }
        free_from_ = field + path_.size() + 1;
        if (free_from_ > end) {
            result.status = PatchStatus::cut_short;
            return false;
        }
        if (!sink_.path_at(field)) {
            result.status = PatchStatus::notice_error;
            return false;
        }
    }
    end_ = end;
    return findings.end == NONE; // an input that ended early holds no more
}

void ChunkScan::work(unsigned char* buffer) {
    for (;;) {
        std::uint64_t index = 0;
        {
            std::unique_lock lock(mutex_);
            freed_.wait(lock, [&] {
                return stopped_ || next_ >= chunks_ || next_ < taken_ + ring_.size();
            });
            if (stopped_ || next_ >= chunks_) {
                return;
            }
            index = next_++;
        }
        ChunkFindings& findings = ring_[index % ring_.size()];
        fill(index, buffer, findings);
        {
            const std::lock_guard lock(mutex_);
            findings.ready = true;
        }
        filled_.notify_one();
    }
}

void ChunkScan::start_threads() {
    const auto count =
        static_cast<unsigned>(std::min<std::uint64_t>(wanted_threads_, chunks_ > 1 ? chunks_ : 0));
    source_.around_thread_start([&] {
        for (unsigned i = 0; i < count; ++i) {
            buffers_.push_back(make_buffer(chunk_size_ + overlap_));
            try {
                threads_.emplace_back([this, buffer = buffers_.back().get()] { work(buffer); });
            } catch (const std::system_error&) {
                buffers_.pop_back();
                break; // the threads that started do the work
            }
        }
    });
    outcome_.threads_used = static_cast<unsigned>(threads_.size());
}

void ChunkScan::stop_threads() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    freed_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

ChunkScanResult ChunkScan::run() {
    end_ = size_;
    if (chunks_ == 0 || !find_out_sparseness()) {
        outcome_.end = chunks_ == 0 ? 0 : size_;
        return outcome_;
    }
    start_threads();
    Buffer own = threads_.empty() ? make_buffer(chunk_size_ + overlap_) : nullptr;
    for (std::uint64_t index = 0; index < chunks_; ++index) {
        ChunkFindings& findings = ring_[index % ring_.size()];
        if (own) {
            fill(index, own.get(), findings);
        } else {
            std::unique_lock lock(mutex_);
            filled_.wait(lock, [&] { return findings.ready; });
        }
        const bool go_on = take(findings);
        {
            const std::lock_guard lock(mutex_);
            findings = ChunkFindings {std::move(findings.candidates)};
            findings.candidates.clear();
            taken_ = index + 1;
        }
        freed_.notify_all();
        if (!go_on) {
            break;
        }
    }
    stop_threads();
    outcome_.end = end_;
    return outcome_;
}

} // namespace

std::size_t chunk_overlap(std::size_t path_size) {
    return std::max(KEYWORD_SIZE - 1, KEY_FIELD_SIZE + path_size + END_MARK_SIZE);
}

ChunkScanResult scan_in_chunks(const ChunkSource& source, std::uint64_t size, std::string_view path,
                               ChunkSink& sink, const ChunkPlan& plan) {
    ChunkScan scan(source, size, path, sink, plan);
    return scan.run();
}

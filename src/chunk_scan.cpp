#include "chunk_scan.h"

#include "aligned_buffer.h"

#include <algorithm>
#include <atomic>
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

// Where the scan chooses the batch size: at least this many batches per
// thread, so that a thread held up (another program on its processor)
// leaves its share to the others while hand-overs stay few, and none larger
// than MOST_BATCH (about a millisecond's scan), so that with few threads
// the last batch keeps none of them long after the others; and as many
// batches as rounds of all threads, so that no last round keeps a few
// threads busy while the rest wait. Also the ring's places per thread.
constexpr std::uint64_t BATCHES_PER_THREAD = 4;
constexpr std::uint64_t MOST_BATCH = 16 * 1024 * 1024;

// A keyword, and where an end mark starts among the bytes the path would
// replace if it is a slot (NONE: nowhere).
struct Candidate {
    std::uint64_t offset;
    std::uint64_t mark;
};

// One batch's findings on their way to the calling thread, in one place of
// the ring of batches in flight. Its thread fills it while it is empty; the
// calling thread takes it once it is partial or complete, and empties it.
// A batch the calling thread scans itself (`own`) goes on from `resume`
// once its list is taken.
struct Batch {
    enum class State { empty, partial, complete };
    std::vector<Candidate> candidates; // in file order
    std::uint64_t resume = 0;
    bool own = false;
    std::uint64_t end = NONE; // where the input ended early, if it did
    int error_number = 0;     // a read failed: its errno
    bool failed = false;
    State state = State::empty;
    // Threads waiting on `emptied`: the one filling it, for its list to be
    // taken, and the one of the batch that gets the place next.
    unsigned waiting = 0;
    std::condition_variable emptied;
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
// next stretch of it is [start, end). Each thread keeps the one it last
// used, and all share the latest, since some file systems find a hole by
// walking every block up to it (tmpfs): a look per chunk, or per batch,
// would cost as much as the rest of the stretch each time.
struct KnownData {
    std::uint64_t asked = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool covers(std::uint64_t at) const {
        return at >= asked && at < end;
    }
};

constexpr std::size_t BUFFER_ALIGNMENT = 64; // a cache line
using Buffer = AlignedBuffer<BUFFER_ALIGNMENT>;

// What a thread scans with: its buffer and the stretch of data it knows.
struct Reading {
    unsigned char* buffer;
    KnownData known;
};

// The threads that pay for `size` bytes, the caller's included.
unsigned threads_for(const ChunkPlan& plan, std::uint64_t size) {
    const std::uint64_t paying = plan.batch_size != 0 ? plan.threads : size / LEAST_PER_THREAD;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(paying, 1, std::max(plan.threads, 1U)));
}

std::uint64_t batch_size_for(const ChunkPlan& plan, std::uint64_t size, unsigned threads) {
    if (plan.batch_size != 0) {
        return plan.batch_size;
    }
    if (threads == 1) {
        return std::max<std::uint64_t>(size, 1); // one batch
    }
    const std::uint64_t rounds =
        std::max(BATCHES_PER_THREAD, (size + threads * MOST_BATCH - 1) / (threads * MOST_BATCH));
    const std::uint64_t batches = rounds * threads;
    const std::uint64_t chunk = std::max<std::size_t>(plan.chunk_size, 1);
    return ((size + batches - 1) / batches + chunk - 1) / chunk * chunk;
}

class ChunkScan {
public:
    ChunkScan(const ChunkSource& source, std::uint64_t size, std::string_view path, ChunkSink& sink,
              const ChunkPlan& plan)
        : source_(source), size_(size), path_(path), sink_(sink),
          chunk_size_(std::max<std::size_t>(plan.chunk_size, 1)),
          wanted_threads_(threads_for(plan, size) - 1),
          batch_size_(batch_size_for(plan, size, wanted_threads_ + 1)),
          overlap_(chunk_overlap(path.size())), batches_((size + batch_size_ - 1) / batch_size_),
          search_(plan.search), most_findings_(std::max<std::size_t>(plan.most_findings, 1)),
          ring_(BATCHES_PER_THREAD * (std::size_t {wanted_threads_} + 1)) {}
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
    void work(Reading reading);
    bool wait_for_place(std::uint64_t index, Batch& batch);
    bool hand_over(std::uint64_t index, Batch& batch, bool complete);
    bool help();
    void scan_own(std::uint64_t index, std::uint64_t from, Batch& batch);
    bool take_own(std::uint64_t index, Batch& batch);
    bool take_in_turn(std::uint64_t index, Batch& batch);
    void empty(std::uint64_t index, Batch& batch, bool complete);
    std::uint64_t fill(std::uint64_t from, std::uint64_t stop, Reading& reading,
                       Batch& batch) const;
    bool read_chunk(std::uint64_t start, std::size_t wanted, Reading& reading, Batch& batch,
                    std::size_t& valid) const;
    bool data_from(std::uint64_t at, KnownData& known, std::uint64_t& start,
                   std::uint64_t& end) const;
    bool take(const Batch& batch);
    bool stopped_by(SinkResult told);

    std::uint64_t batch_start(std::uint64_t index) const {
        return index * batch_size_;
    }
    std::uint64_t batch_stop(std::uint64_t index) const {
        return std::min(size_, batch_start(index) + batch_size_);
    }

    const ChunkSource& source_;
    std::uint64_t size_;
    std::string_view path_;
    ChunkSink& sink_;
    std::size_t chunk_size_;
    unsigned wanted_threads_; // besides the caller
    std::uint64_t batch_size_;
    std::size_t overlap_;
    std::uint64_t batches_;
    SearchPath search_;
    std::size_t most_findings_;
    bool sparse_ = true; // holes may lie in the input: ask where its data is
    mutable std::mutex known_mutex_;
    mutable KnownData known_; // the latest look of any thread

    std::vector<Batch> ring_;
    std::vector<Buffer> buffers_; // the threads' and the caller's (the first)
    Reading own_ {};              // the calling thread's
    std::vector<std::thread> threads_;
    std::atomic<std::uint64_t> next_ {0}; // the next batch a thread takes
    std::mutex mutex_;
    std::condition_variable filled_; // the calling thread waits here
    std::uint64_t awaited_ = NONE;   // the batch it waits for
    std::uint64_t taken_ = 0;        // batches taken in order by the caller (who alone sets it)
    bool stopped_ = false;
    std::atomic<bool> stopping_ {false}; // stopped_, for threads between chunks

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
    known_ = {0, start, end}; // the first batch's look
    return true;
}

// The next stretch of data at or after `at`: [start, end), from the
// stretch this thread knows, else the one the threads share, else a new
// look. false with errno.
bool ChunkScan::data_from(std::uint64_t at, KnownData& known, std::uint64_t& start,
                          std::uint64_t& end) const {
    if (!known.covers(at)) {
        const std::lock_guard lock(known_mutex_);
        if (!known_.covers(at)) {
            KnownData found {at, 0, 0};
            if (!source_.next_data(at, size_, found.start, found.end)) {
                return false;
            }
            known_ = found;
        }
        known = known_;
    }
    start = std::max(known.start, at);
    end = known.end;
    return true;
}

// Reads [start, start + wanted) into the buffer, zeros for holes; `valid`
// tells how many bytes came, short where the input ended early.
bool ChunkScan::read_chunk(std::uint64_t start, std::size_t wanted, Reading& reading, Batch& batch,
                           std::size_t& valid) const {
    unsigned char* const buffer = reading.buffer;
    const std::uint64_t stop = start + wanted;
    std::uint64_t at = start;
    while (at < stop) {
        std::uint64_t data = at;
        std::uint64_t data_end = stop;
        if (sparse_) {
            if (!data_from(at, reading.known, data, data_end)) {
                batch.failed = true;
                batch.error_number = errno;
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
            batch.failed = true;
            batch.error_number = errno;
            return false;
        }
        if (got < piece) {
            batch.end = data + got;
            valid = static_cast<std::size_t>(batch.end - start);
            return true;
        }
        at = data_end;
    }
    valid = wanted;
    return true;
}

// Lists the keywords that start in [from, stop), with their end marks, a
// chunk at a time, until the batch's list is full. Returns where the next
// keyword would be looked for: `stop` once all are listed, or the input
// ended or failed (the batch tells).
std::uint64_t ChunkScan::fill(std::uint64_t from, std::uint64_t stop, Reading& reading,
                              Batch& batch) const {
    unsigned char* const buffer = reading.buffer;
    for (std::uint64_t start = from; start < stop; start += chunk_size_) {
        if (stopping_.load(std::memory_order_relaxed)) {
            return stop; // nobody takes the rest
        }
        const auto own =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, stop - start));
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(own + overlap_, size_ - start));
        std::size_t valid = 0;
        if (!read_chunk(start, wanted, reading, batch, valid)) {
            return stop;
        }
        // Keywords that start in the chunk's own bytes and lie wholly in
        // what was read.
        const std::size_t search_end = std::min(valid, own + KEYWORD_SIZE - 1);
        std::size_t at = 0;
        for (;;) {
            const std::size_t found = find_keyword_by(search_, buffer, at, search_end);
            if (found >= search_end) {
                break;
            }
            if (batch.candidates.size() == most_findings_) {
                return start + found; // the list is full: the next part starts here
            }
            const std::uint64_t mark =
                first_mark(buffer, valid, found + KEY_FIELD_SIZE, path_.size() + 1);
            batch.candidates.push_back({start + found, mark == NONE ? NONE : start + mark});
            at = found + KEYWORD_SIZE; // keywords never overlap
        }
        if (batch.end != NONE) {
            return stop; // an input that ended early holds no more
        }
    }
    return stop;
}

// The scan stopped by the sink's answer `told`: false.
bool ChunkScan::stopped_by(SinkResult told) {
    outcome_.stopped = told;
    outcome_.result.status =
        told == SinkResult::notice_failed ? PatchStatus::notice_error : PatchStatus::write_error;
    return false;
}

// The slot rules over one part of a batch's keywords, in file order. false
// when the scan ends here.
bool ChunkScan::take(const Batch& batch) {
    PatchResult& result = outcome_.result;
    const std::uint64_t end = std::min(end_, batch.end);
    for (const Candidate& candidate : batch.candidates) {
        if (candidate.offset < free_from_) {
            continue; // inside the last slot's key bytes or replaced bytes
        }
        ++result.slots;
        if (const SinkResult told = sink_.slot_found(candidate.offset); told != SinkResult::go_on) {
            return stopped_by(told);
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
        if (const SinkResult told = sink_.path_at(field); told != SinkResult::go_on) {
            return stopped_by(told);
        }
    }
    end_ = end;
    if (batch.failed) {
        // The keywords before the failed read came first.
        result.status = PatchStatus::read_error;
        result.error_number = batch.error_number;
        return false;
    }
    return batch.state == Batch::State::partial || batch.end == NONE;
}

// Waits until batch `index` may use its place in the ring: the batch that
// had it before is taken. false when the scan stopped.
bool ChunkScan::wait_for_place(std::uint64_t index, Batch& batch) {
    std::unique_lock lock(mutex_);
    if (!stopped_ && index >= taken_ + ring_.size()) {
        ++batch.waiting;
        batch.emptied.wait(lock, [&] { return stopped_ || index < taken_ + ring_.size(); });
        --batch.waiting;
    }
    return !stopped_;
}

// Gives the calling thread a batch's part, waking it only where it waits
// for this batch; after a partial one, waits until it is taken. false when
// the scan stopped.
bool ChunkScan::hand_over(std::uint64_t index, Batch& batch, bool complete) {
    std::unique_lock lock(mutex_);
    batch.state = complete ? Batch::State::complete : Batch::State::partial;
    if (awaited_ == index) {
        awaited_ = NONE;
        filled_.notify_one();
    }
    if (complete) {
        return !stopped_;
    }
    ++batch.waiting;
    batch.emptied.wait(lock, [&] { return stopped_ || batch.state == Batch::State::empty; });
    --batch.waiting;
    return !stopped_;
}

void ChunkScan::work(Reading reading) {
    for (;;) {
        const std::uint64_t index = next_.fetch_add(1, std::memory_order_relaxed);
        if (index >= batches_) {
            return;
        }
        Batch& batch = ring_[index % ring_.size()];
        if (!wait_for_place(index, batch)) {
            return;
        }
        const std::uint64_t stop = batch_stop(index);
        std::uint64_t at = batch_start(index);
        do {
            at = fill(at, stop, reading, batch);
        } while (hand_over(index, batch, at >= stop) && at < stop);
        if (at < stop) {
            return; // stopped
        }
    }
}

// Empties batch `index`'s place after the calling thread took a part of
// it, for its own thread to go on, or, once `complete`, for the batch that
// gets the place next.
void ChunkScan::empty(std::uint64_t index, Batch& batch, bool complete) {
    batch.candidates.clear();
    batch.end = NONE;
    const std::lock_guard lock(mutex_);
    batch.state = Batch::State::empty;
    if (complete) {
        batch.own = false;
        taken_ = index + 1;
    }
    if (batch.waiting > 0) {
        batch.emptied.notify_all();
    }
}

// Lists batch `index`'s keywords from `from` on, on the calling thread.
void ChunkScan::scan_own(std::uint64_t index, std::uint64_t from, Batch& batch) {
    const std::uint64_t stop = batch_stop(index);
    batch.resume = fill(from, stop, own_, batch);
    batch.own = true;
    batch.state = batch.resume >= stop ? Batch::State::complete : Batch::State::partial;
}

// Rather than wait, the calling thread scans the next batch no thread has
// taken, where its place is free; false where there is none.
bool ChunkScan::help() {
    std::uint64_t index = next_.load(std::memory_order_relaxed);
    do {
        if (index >= batches_ || index >= taken_ + ring_.size()) {
            return false;
        }
    } while (!next_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
    scan_own(index, batch_start(index), ring_[index % ring_.size()]);
    return true;
}

// The calling thread takes a batch it scans itself: what it listed, then
// the rest a part at a time.
bool ChunkScan::take_own(std::uint64_t index, Batch& batch) {
    for (;;) {
        const bool go_on = take(batch);
        const bool complete = batch.state == Batch::State::complete;
        empty(index, batch, complete);
        if (!go_on || complete) {
            return go_on;
        }
        scan_own(index, batch.resume, batch);
    }
}

// The calling thread takes batch `index`'s parts in turn, as its thread
// hands them over; while it has none to take, it scans batches itself.
// false when the scan ends there.
bool ChunkScan::take_in_turn(std::uint64_t index, Batch& batch) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (batch.own) {
                lock.unlock();
                return take_own(index, batch);
            }
            if (batch.state == Batch::State::empty) {
                lock.unlock();
                if (help()) {
                    continue;
                }
                lock.lock();
                awaited_ = index;
                filled_.wait(lock, [&] { return batch.state != Batch::State::empty; });
            }
        }
        const bool go_on = take(batch);
        const bool complete = batch.state == Batch::State::complete;
        empty(index, batch, complete);
        if (!go_on || complete) {
            return go_on;
        }
    }
}

void ChunkScan::start_threads() {
    const auto count = static_cast<unsigned>(
        std::min<std::uint64_t>(wanted_threads_, batches_ - 1)); // the caller scans one too
    if (count == 0) {
        return;
    }
    source_.around_thread_start([&] {
        for (unsigned i = 0; i < count; ++i) {
            buffers_.push_back(aligned_buffer<BUFFER_ALIGNMENT>(chunk_size_ + overlap_));
            try {
                threads_.emplace_back(
                    [this, reading = Reading {buffers_.back().get(), {}}] { work(reading); });
            } catch (const std::system_error&) {
                buffers_.pop_back();
                break; // the threads that started do the work
            }
        }
    });
    outcome_.threads_used = static_cast<unsigned>(threads_.size());
}

void ChunkScan::stop_threads() {
    stopping_.store(true, std::memory_order_relaxed);
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    for (Batch& batch : ring_) {
        batch.emptied.notify_all();
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

ChunkScanResult ChunkScan::run() {
    end_ = size_;
    if (batches_ == 0 || !find_out_sparseness()) {
        outcome_.end = batches_ == 0 ? 0 : size_;
        return outcome_;
    }
    buffers_.push_back(aligned_buffer<BUFFER_ALIGNMENT>(chunk_size_ + overlap_));
    own_ = {buffers_.back().get(), known_};
    start_threads();
    for (std::uint64_t index = 0; index < batches_; ++index) {
        if (!take_in_turn(index, ring_[index % ring_.size()])) {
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

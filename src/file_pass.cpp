#include "file_pass.h"

#include "file_writer.h"
#include "platform/cores.h"
#include "platform/interrupts.h"
#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The unit of shared and written blocks: the file system's allocation unit, where it is a
// power of two no larger than a window.
std::size_t usable_unit(std::uint64_t unit) {
    const bool power_of_two = unit != 0 && (unit & (unit - 1)) == 0;
    return power_of_two && unit >= 512 && unit <= WINDOW_SIZE ? static_cast<std::size_t>(unit)
                                                              : 4096;
}

struct AlignedDelete {
    void operator()(unsigned char* p) const {
        ::operator delete[](p, std::align_val_t {4096});
    }
};

// A window on its way through the pass, or a stretch of a hole to pass
// over without a look.
struct Item {
    Window window;
    std::uint64_t skipped = 0; // > 0: zeros from window.offset on, no bytes
};

// Each read step is scanned right after it is read, while it is still in
// the second-level cache.
static_assert(WINDOW_SIZE % READ_STEP == 0);

// The reading half: the input's data a window at a time, read and scanned,
// and its holes. Right after each hole come as many zeros as the rest of a
// slot could take (a slot may end in a hole), in windows of zeros for the
// scan; the rest of the hole is passed over.
class Reader {
public:
    Reader(const platform::File& in, std::uint64_t size, std::size_t unit, SlotScanner& scanner,
           SlotSink& sink)
        : in_(in), size_(size), unit_(unit), scanner_(scanner), sink_(sink),
          zero_run_((scanner.most_bytes_before_rest() + unit - 1) / unit * unit) {}

    // Fills `item` with the next window of the input, in file order, read
    // and scanned; `current` points to it while it is scanned. false when
    // there is none, or on failure: status() tells, or the sink stopped
    // the scan.
    bool next(Item& item, Window*& current);

    PatchStatus status() const {
        return status_;
    }
    int error_number() const {
        return error_number_;
    }

private:
    bool fail() {
        status_ = PatchStatus::read_error;
        error_number_ = errno;
        ended_ = true;
        return false;
    }

    bool read(Window& window, std::size_t wanted);

    const platform::File& in_;
    std::uint64_t size_; // when the input was opened
    std::size_t unit_;
    SlotScanner& scanner_;
    SlotSink& sink_;
    std::uint64_t zero_run_;
    std::uint64_t position_ = 0;
    std::uint64_t data_start_ = 0; // the stretch of data being read, after
    std::uint64_t data_end_ = 0;   // the hole before it
    std::uint64_t zeros_left_ = 0; // of the zeros to scan in that hole
    bool ended_ = false;
    PatchStatus status_ = PatchStatus::ok;
    int error_number_ = 0;
};

// Reads and scans `wanted` bytes into `window`, a piece at a time.
bool Reader::read(Window& window, std::size_t wanted) {
    window.size = wanted; // until the input ends short of it
    std::size_t size = 0;
    while (size < wanted) {
        const std::size_t step = std::min(READ_STEP, wanted - size);
        std::size_t got = 0;
        if (!platform::read_at(in_, position_, window.data + size, step, got)) {
            return fail();
        }
        if (got > 0 && !scanner_.scan(window.data + size, got, sink_)) {
            ended_ = true;
            return false;
        }
        size += got;
        position_ += got;
        if (got < step) {
            ended_ = true;
            break;
        }
    }
    window.size = size;
    for (ByteRange& range : window.changed) {
        range.second = std::min(range.second, size); // changed bytes lie before the end
    }
    return size > 0;
}

bool Reader::next(Item& item, Window*& current) {
    Window& window = item.window;
    window.changed.clear();
    window.zeros = false;
    window.offset = position_;
    item.skipped = 0;
    current = &window;
    while (!ended_) {
        if (position_ < data_start_) {
            if (zeros_left_ == 0) {
                // Enough zeros were scanned before: no slot goes on here.
                window.size = 0;
                item.skipped = data_start_ - position_;
                scanner_.skip_zeros(item.skipped);
                position_ = data_start_;
                return true;
            }
            window.size = static_cast<std::size_t>(
                std::min({zeros_left_, data_start_ - position_, std::uint64_t {WINDOW_SIZE}}));
            window.zeros = true;
            std::memset(window.data, 0, window.size);
            zeros_left_ -= window.size;
            position_ += window.size;
            if (!scanner_.scan(window.data, window.size, sink_)) {
                ended_ = true;
                return false;
            }
            return true;
        }
        if (position_ < data_end_) {
            return read(window, static_cast<std::size_t>(
                                    std::min<std::uint64_t>(WINDOW_SIZE, data_end_ - position_)));
        }
        if (position_ >= size_) {
            // What was opened is read, no more: a file that grows meanwhile
            // would keep the pass going, and the check afterwards reports
            // it changed.
            ended_ = true;
            break;
        }
        std::uint64_t start = 0;
        std::uint64_t stop = 0;
        if (!platform::next_data(in_, position_, size_, start, stop)) {
            return fail();
        }
        // Whole blocks of hole only: a block that holds data is read.
        data_start_ = std::max(position_, start / unit_ * unit_);
        data_end_ =
            stop >= size_ ? size_ : std::max(data_start_, (stop + unit_ - 1) / unit_ * unit_);
        zeros_left_ = zero_run_;
    }
    return false;
}

// The windows and the writer's thread. Windows go from `free_` to the
// reader and the scan (this thread), to `scanned_`, to the writer and back
// to `free_`.
class Pass : public SlotSink {
public:
    Pass(const platform::File& in, const platform::File& out, std::uint64_t size, std::size_t unit,
         std::string_view path, std::FILE* notices, bool copy_in_system)
        : unit_(unit), notices_(notices), scanner_(path), reader_(in, size, unit, scanner_, *this),
          writer_(in, out, copy_in_system), reader_size_(size) {
        for (Item& item : items_) {
            buffers_.emplace_back(static_cast<unsigned char*>(
                ::operator new[](WINDOW_SIZE, std::align_val_t {4096})));
            item.window.data = buffers_.back().get();
            item.window.changed.reserve(WINDOW_SIZE / unit + 1);
            free_.items.push_back(&item);
        }
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
        stop();
        if (writer_thread_.joinable()) {
            writer_thread_.join();
        }
    }

    PatchResult run();

    bool slot_found(std::uint64_t) override {
        if (std::fputs(FOUND_NOTICE, notices_) == EOF) {
            result_.status = PatchStatus::notice_error;
            result_.error_number = errno;
            return false;
        }
        return true;
    }
    void bytes_changed(std::uint64_t offset, std::size_t size) override {
        mark_changed(*current_, offset, size, unit_);
    }

private:
    struct Queue {
        std::deque<Item*> items;
        bool closed = false;
        std::condition_variable ready;
    };

    Item* pop(Queue& queue);
    void push(Queue& queue, Item* item);
    void close(Queue& queue);
    bool is_empty(Queue& queue);
    void stop();

    bool write(Item* item);
    void write_windows();
    void conclude();

    std::size_t unit_;
    std::FILE* notices_;
    SlotScanner scanner_;
    Reader reader_;
    FileWriter writer_;
    std::uint64_t reader_size_;
    PatchResult result_;
    Window* current_ = nullptr; // the window being scanned

    std::vector<std::unique_ptr<unsigned char[], AlignedDelete>> buffers_;
    Item items_[WINDOW_COUNT];
    std::mutex mutex_;
    Queue free_;
    Queue scanned_;
    bool stopped_ = false; // the writer failed, or the scan: both stop
    bool write_failed_ = false;
    bool writer_started_ = false; // or tried to be
    std::thread writer_thread_;
};

Item* Pass::pop(Queue& queue) {
    std::unique_lock lock(mutex_);
    queue.ready.wait(lock, [&] { return stopped_ || !queue.items.empty() || queue.closed; });
    if (stopped_ || queue.items.empty()) {
        return nullptr;
    }
    // The free window the reader gets is the one given back last, the one
    // most likely still in a cache; the scanned ones go in order.
    const bool newest = &queue == &free_;
    Item* item = newest ? queue.items.back() : queue.items.front();
    if (newest) {
        queue.items.pop_back();
    } else {
        queue.items.pop_front();
    }
    return item;
}

void Pass::push(Queue& queue, Item* item) {
    {
        const std::lock_guard lock(mutex_);
        queue.items.push_back(item);
    }
    queue.ready.notify_one();
}

void Pass::close(Queue& queue) {
    {
        const std::lock_guard lock(mutex_);
        queue.closed = true;
    }
    queue.ready.notify_all();
}

bool Pass::is_empty(Queue& queue) {
    const std::lock_guard lock(mutex_);
    return queue.items.empty();
}

void Pass::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    free_.ready.notify_all();
    scanned_.ready.notify_all();
}

void Pass::write_windows() {
    for (;;) {
        // Before it waits, the writer does what it held back.
        if (is_empty(scanned_) && !writer_.copy_held_back()) {
            break;
        }
        Item* item = pop(scanned_);
        if (item == nullptr) {
            return;
        }
        const bool written = writer_.put(item->window);
        push(free_, item);
        if (!written) {
            break;
        }
    }
    {
        const std::lock_guard lock(mutex_);
        write_failed_ = true;
    }
    stop();
}

// Hands a scanned window to the writer's thread, or writes it here. The
// thread is started after the first window unless the writer shares
// blocks: where it copies or writes the input's bytes, that takes about as
// long as reading them; where it shares them, its work is next to nothing,
// and handing it windows would cost more than doing it here.
bool Pass::write(Item* item) {
    if (writer_thread_.joinable()) {
        push(scanned_, item);
        return true;
    }
    const bool written = writer_.put(item->window);
    push(free_, item);
    if (written && !writer_started_ && writer_.mode() != FileWriter::Mode::sharing) {
        writer_started_ = true;
        try {
            const platform::InterruptsHeld held; // only the pass's own thread takes them
            writer_thread_ = std::thread([this] { write_windows(); });
        } catch (const std::system_error&) {
            // No thread to be had: the windows are written here.
        }
    }
    return written;
}

PatchResult Pass::run() {
    // At its full length from the start, the new file is never written
    // past its end: XFS would preallocate blocks there, which later shared
    // blocks would leave inside the file, where the input has holes.
    bool ok = writer_.begin(reader_size_);
    while (Item* item = ok ? pop(free_) : nullptr) {
        if (!reader_.next(*item, current_)) {
            push(free_, item); // the end, or reader_ or result_ tells why
            ok = reader_.status() == PatchStatus::ok && result_.status == PatchStatus::ok &&
                 !scanner_.too_long();
            break;
        }
        if (item->skipped > 0) {
            push(free_, item);
        } else if (!write(item)) {
            ok = false;
            break;
        }
    }
    close(scanned_);
    if (!ok) {
        stop();
    }
    if (writer_thread_.joinable()) {
        writer_thread_.join();
    }
    conclude();
    return result_;
}

// What the pass comes to, once no thread runs: the first fault stands. The
// scan's own, a path that does not fit, the reader's, a slot cut short by
// the input's end; with none of these and every block written, the new file
// is finished, and then the writer's fault, the finish's included.
void Pass::conclude() {
    const bool written = writer_.status() == PatchStatus::ok && !write_failed_;
    if (result_.status != PatchStatus::ok) {
        // told by the sink as it went
    } else if (scanner_.too_long()) {
        scanner_.report_too_long(result_);
    } else if (reader_.status() != PatchStatus::ok) {
        result_.status = reader_.status();
        result_.error_number = reader_.error_number();
    } else if (!written) {
        // the writer's fault, below
    } else if (scanner_.inside_slot()) {
        result_.status = PatchStatus::cut_short;
    } else {
        writer_.finish(scanner_.position());
    }
    if (result_.status == PatchStatus::ok && writer_.status() != PatchStatus::ok) {
        result_.status = writer_.status();
        result_.error_number = writer_.error_number();
    }
    result_.slots = scanner_.slots();
}

// The input's data copied into the new file inside the system by a thread
// of its own, from the start of the pass, while the scan reads beside it.
// Holes are passed over: the new file, at its full length from the start,
// keeps them. Progress is told in file order, holes included.
class CopyAhead : public CopyInProgress {
public:
    CopyAhead(const platform::File& in, const platform::File& out, std::uint64_t size)
        : in_(in), out_(out), size_(size) {}
    CopyAhead(const CopyAhead&) = delete;
    CopyAhead& operator=(const CopyAhead&) = delete;
    ~CopyAhead() override {
        stop();
    }

    // Gives the new file its length and copies the first bytes here, which
    // tells whether the system copies between these files at all, then
    // starts the thread for the rest. not_offered where it does not, where
    // no thread can be had, or where the input's data cannot be found (the
    // streaming pass then writes every byte again, and meets that read's
    // fault itself). failed with errno: the new file takes no length or no
    // copy.
    platform::Copy start();

    bool wait_until(std::uint64_t end) override;
    PatchStatus status() const override {
        return status_;
    }
    int error_number() const override {
        return error_number_;
    }

    // Stops the copy where it is, and waits for its thread.
    void stop();
    // Waits for the copy to end; true where it copied the input at least up
    // to `end`, where the scan found it to end.
    bool finish(std::uint64_t end);

private:
    void copy_rest(std::uint64_t data_end);
    bool reached(std::uint64_t end);
    bool copy_piece(std::uint64_t offset, std::uint64_t length, bool& ended);
    void advance(std::uint64_t to);
    void end(PatchStatus status, int error_number);

    const platform::File& in_;
    const platform::File& out_;
    std::uint64_t size_;
    std::vector<unsigned char> buffer_; // where the system stops copying
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable moved_;
    std::uint64_t done_ = 0; // every byte before it copied, or a hole
    bool ended_ = false;     // no more to come: done_ is where the input ended
    bool stopping_ = false;
    PatchStatus status_ = PatchStatus::ok; // once ended_
    int error_number_ = 0;
};

// Bytes per call of the copy: large enough that calls cost nothing beside
// it, small enough that the scan's writes wait little for it, and that a
// stop comes soon.
constexpr std::uint64_t COPY_PIECE = 16 * 1024 * 1024;

// Copied before the thread starts, to learn whether the system copies.
constexpr std::uint64_t FIRST_COPY = 64 * 1024;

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

// The pass where the new file holds every byte of the input, in blocks
// shared with it, or being copied by `copy`: the scan in chunks, and the
// path fields written.
class ChunkedPass : public ChunkSink {
public:
    ChunkedPass(const platform::File& in, const platform::File& out, std::uint64_t size,
                std::size_t unit, std::string_view path, std::FILE* notices,
                CopyAhead* copy = nullptr)
        : source_(in), out_(out), size_(size), path_(path), notices_(notices), copy_(copy),
          writer_(in, out, unit, path, size, copy) {}

    PatchResult run(const PassPlan& plan);

    bool slot_found(std::uint64_t) override {
        if (std::fputs(FOUND_NOTICE, notices_) == EOF) {
            notice_errno_ = errno;
            return false;
        }
        return true;
    }
    bool path_at(std::uint64_t offset) override {
        if (copy_ == nullptr) {
            return writer_.add(offset);
        }
        // Kept until the copy has passed them, so that the scan runs on
        // ahead of the copy rather than in step with it, where its reads
        // would meet the copy's in the same pages.
        if (deferred_.size() == MOST_DEFERRED_FIELDS && !write_deferred()) {
            return false;
        }
        deferred_.push_back(offset);
        return true;
    }

private:
    static constexpr std::size_t MOST_DEFERRED_FIELDS = 64 * 1024;

    PatchResult scan(const PassPlan& plan, std::uint64_t& end);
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

unsigned scan_threads(const PassPlan& plan) {
    return plan.scan_threads != 0 ? plan.scan_threads
                                  : std::min(platform::usable_cores(), MOST_SCAN_THREADS);
}

// The scan, with every path field written but the last ones; `end` is how
// far the input reached.
PatchResult ChunkedPass::scan(const PassPlan& plan, std::uint64_t& end) {
    const ChunkScanResult scan =
        scan_in_chunks(source_, size_, path_, *this,
                       {scan_threads(plan), plan.chunk_size, SearchPath::vector, plan.batch_size});
    PatchResult result = scan.result;
    end = scan.end;
    if (result.status == PatchStatus::notice_error && notice_errno_ == 0) {
        // The writer stopped it, not the notices.
        result.status = writer_.status();
        result.error_number = writer_.error_number();
    } else if (result.status == PatchStatus::notice_error) {
        result.error_number = notice_errno_;
    }
    return result;
}

// What the pass comes to: the scan's fault first, then the copy's, then
// the writer's.
PatchResult ChunkedPass::run(const PassPlan& plan) {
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

PatchResult write_error_now() {
    PatchResult result;
    result.status = PatchStatus::write_error;
    result.error_number = errno;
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

PatchResult patch_file(const platform::File& in, const platform::File& out, std::uint64_t size,
                       std::uint64_t allocation_unit, std::string_view path, std::FILE* notices,
                       bool copy_in_system, const PassPlan& plan) {
    const std::size_t unit = usable_unit(allocation_unit);
    if (copy_in_system && size > 0) {
        // All of the input's blocks in one call, where the file system
        // shares them; where it does not, nothing was written.
        std::uint64_t copied = 0;
        switch (platform::share_blocks(in, out, 0, size, copied)) {
        case platform::Copy::done:
            return ChunkedPass(in, out, size, unit, path, notices).run(plan);
        case platform::Copy::failed:
            return write_error_now();
        case platform::Copy::not_offered:
            break;
        }
    }
    if (copy_in_system && size > 0 && size >= plan.copy_ahead_from) {
        CopyAhead copy(in, out, size);
        switch (copy.start()) {
        case platform::Copy::done:
            return ChunkedPass(in, out, size, unit, path, notices, &copy).run(plan);
        case platform::Copy::failed:
            return write_error_now();
        case platform::Copy::not_offered:
            break;
        }
    }
    Pass pass(in, out, size, unit, path, notices, copy_in_system);
    return pass.run();
}

#include "streaming_pass.h"

#include "aligned_buffer.h"
#include "file_writer.h"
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

constexpr std::size_t WINDOW_ALIGNMENT = 4096; // a page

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
class StreamingPass : public SlotSink {
public:
    StreamingPass(const platform::File& in, const platform::File& out, std::uint64_t size,
                  std::size_t unit, std::string_view path, std::FILE* notices, bool share_or_copy)
        : unit_(unit), notices_(notices), scanner_(path), reader_(in, size, unit, scanner_, *this),
          writer_(in, out, share_or_copy), reader_size_(size) {
        for (Item& item : items_) {
            buffers_.push_back(aligned_buffer<WINDOW_ALIGNMENT>(WINDOW_SIZE));
            item.window.data = buffers_.back().get();
            item.window.changed.reserve(WINDOW_SIZE / unit + 1);
            free_.items.push_back(&item);
        }
    }
    StreamingPass(const StreamingPass&) = delete;
    StreamingPass& operator=(const StreamingPass&) = delete;
    ~StreamingPass() {
        stop();
        if (writer_thread_.joinable()) {
            writer_thread_.join();
        }
    }

    PatchResult run();

    SinkResult slot_found(std::uint64_t) override {
        const SinkResult told = write_found_notice(notices_, result_.error_number);
        if (told != SinkResult::go_on) {
            result_.status = PatchStatus::notice_error;
        }
        return told;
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

    std::vector<AlignedBuffer<WINDOW_ALIGNMENT>> buffers_;
    Item items_[WINDOW_COUNT];
    std::mutex mutex_;
    Queue free_;
    Queue scanned_;
    bool stopped_ = false; // the writer failed, or the scan: both stop
    bool write_failed_ = false;
    bool writer_started_ = false; // or tried to be
    std::thread writer_thread_;
};

Item* StreamingPass::pop(Queue& queue) {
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

void StreamingPass::push(Queue& queue, Item* item) {
    {
        const std::lock_guard lock(mutex_);
        queue.items.push_back(item);
    }
    queue.ready.notify_one();
}

void StreamingPass::close(Queue& queue) {
    {
        const std::lock_guard lock(mutex_);
        queue.closed = true;
    }
    queue.ready.notify_all();
}

bool StreamingPass::is_empty(Queue& queue) {
    const std::lock_guard lock(mutex_);
    return queue.items.empty();
}

void StreamingPass::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    free_.ready.notify_all();
    scanned_.ready.notify_all();
}

void StreamingPass::write_windows() {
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
bool StreamingPass::write(Item* item) {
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

PatchResult StreamingPass::run() {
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
void StreamingPass::conclude() {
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

} // namespace

PatchResult run_streaming_pass(const platform::File& in, const platform::File& out,
                               std::uint64_t size, std::size_t unit, std::string_view path,
                               std::FILE* notices, bool share_or_copy) {
    StreamingPass pass(in, out, size, unit, path, notices, share_or_copy);
    return pass.run();
}

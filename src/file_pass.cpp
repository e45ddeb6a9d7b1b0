#include "file_pass.h"

#include "file_writer.h"
#include "platform.h"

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

// Bytes read per call: a block the scan then finds in the second-level
// cache.
constexpr std::size_t READ_SIZE = DEFAULT_BLOCK_SIZE;
static_assert(WINDOW_SIZE % READ_SIZE == 0);

// The unit of shared and written blocks: the file system's, where it is a
// power of two no larger than a window.
std::size_t usable_block_size(std::uint64_t block_size) {
    const bool power_of_two = block_size != 0 && (block_size & (block_size - 1)) == 0;
    return power_of_two && block_size >= 512 && block_size <= WINDOW_SIZE
               ? static_cast<std::size_t>(block_size)
               : 4096;
}

struct AlignedDelete {
    void operator()(unsigned char* p) const {
        ::operator delete[](p, std::align_val_t {4096});
    }
};

// The windows and the writer's thread. Windows go from `free_` to the scan,
// from the scan to `filled_`, from there to the writer and back to `free_`.
class Pass : public SlotSink {
public:
    Pass(std::FILE* in, std::FILE* out, std::size_t block_size, std::string_view path,
         std::FILE* notices, bool copy_in_system)
        : in_(in), block_size_(block_size), notices_(notices), scanner_(path),
          writer_(in, out, block_size, copy_in_system) {
        for (std::size_t i = 0; i < WINDOW_COUNT; ++i) {
            buffers_.emplace_back(static_cast<unsigned char*>(
                ::operator new[](WINDOW_SIZE, std::align_val_t {4096})));
            windows_[i].data = buffers_.back().get();
            windows_[i].changed.reserve(WINDOW_SIZE / block_size + 1);
            free_.push_back(&windows_[i]);
        }
        try {
            thread_ = std::thread([this] { write_windows(); });
        } catch (const std::system_error&) {
            // No thread to be had: the windows are written in turn below.
        }
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
        stop_writer(true);
    }

    PatchResult run(std::uint64_t size);

    bool slot_found(std::uint64_t) override {
        if (std::fputs(FOUND_NOTICE, notices_) == EOF) {
            result_.status = PatchStatus::notice_error;
            result_.error_number = errno;
            return false;
        }
        return true;
    }
    void bytes_changed(std::uint64_t offset, std::size_t size) override {
        mark_changed(*current_, offset, size, block_size_);
    }

private:
    bool hole(std::uint64_t begin, std::uint64_t end);
    bool data(std::uint64_t begin, std::uint64_t end, bool& at_end);
    Window* take();
    bool give(Window* window);
    void give_back(Window* window);
    void write_windows();
    void stop_writer(bool abandon);
    bool writer_failed();

    std::FILE* in_;
    std::size_t block_size_;
    std::FILE* notices_;
    SlotScanner scanner_;
    FileWriter writer_;
    PatchResult result_;
    Window* current_ = nullptr; // the window being scanned

    std::vector<std::unique_ptr<unsigned char[], AlignedDelete>> buffers_;
    Window windows_[WINDOW_COUNT];
    std::mutex mutex_;
    std::condition_variable window_freed_;
    std::condition_variable window_filled_;
    std::vector<Window*> free_;
    std::deque<Window*> filled_;
    bool no_more_ = false; // the scan gives no more windows
    bool abandon_ = false; // the writer is to stop at once
    bool write_failed_ = false;
    std::thread thread_;
};

Window* Pass::take() {
    std::unique_lock lock(mutex_);
    window_freed_.wait(lock, [this] { return !free_.empty() || write_failed_; });
    if (write_failed_) {
        return nullptr;
    }
    Window* window = free_.back();
    free_.pop_back();
    window->changed.clear();
    return window;
}

bool Pass::give(Window* window) {
    if (!thread_.joinable()) {
        const bool written = writer_.put(*window);
        free_.push_back(window);
        write_failed_ = !written;
        return written;
    }
    {
        const std::lock_guard lock(mutex_);
        filled_.push_back(window);
    }
    window_filled_.notify_one();
    return true;
}

// A window taken but not filled.
void Pass::give_back(Window* window) {
    const std::lock_guard lock(mutex_);
    free_.push_back(window);
}

void Pass::write_windows() {
    for (;;) {
        Window* window = nullptr;
        {
            std::unique_lock lock(mutex_);
            window_filled_.wait(lock, [this] { return !filled_.empty() || no_more_ || abandon_; });
            if (abandon_ || filled_.empty()) {
                return;
            }
            window = filled_.front();
            filled_.pop_front();
        }
        const bool written = writer_.put(*window);
        {
            const std::lock_guard lock(mutex_);
            free_.push_back(window);
            write_failed_ = !written;
        }
        window_freed_.notify_one();
        if (!written) {
            return;
        }
    }
}

void Pass::stop_writer(bool abandon) {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        no_more_ = true;
        abandon_ = abandon;
    }
    window_filled_.notify_one();
    thread_.join();
}

bool Pass::writer_failed() {
    const std::lock_guard lock(mutex_);
    return write_failed_;
}

// A hole reads as zeros. Only the zeros that could still belong to a slot
// found before it are scanned, from a window of zeros whose changed blocks
// alone are written; the rest is skipped.
bool Pass::hole(std::uint64_t begin, std::uint64_t end) {
    while (begin < end && scanner_.bytes_before_rest() > 0) {
        const std::uint64_t wanted =
            (scanner_.bytes_before_rest() + block_size_ - 1) / block_size_ * block_size_;
        const auto size = static_cast<std::size_t>(
            std::min({wanted, end - begin, static_cast<std::uint64_t>(WINDOW_SIZE)}));
        Window* window = take();
        if (window == nullptr) {
            return false;
        }
        window->offset = begin;
        window->size = size;
        window->zeros = true;
        std::memset(window->data, 0, size);
        current_ = window;
        if (!scanner_.scan(window->data, size, *this)) {
            give_back(window); // result_ tells why
            return false;
        }
        if (!give(window)) {
            return false;
        }
        begin += size;
    }
    scanner_.skip_zeros(end - begin);
    return true;
}

// Reads and scans [begin, end) a window at a time. `at_end` tells that the
// input ended before `end`.
bool Pass::data(std::uint64_t begin, std::uint64_t end, bool& at_end) {
    while (begin < end) {
        Window* window = take();
        if (window == nullptr) {
            return false;
        }
        window->offset = begin;
        window->zeros = false;
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW_SIZE, end - begin));
        std::size_t size = 0;
        window->size = wanted; // until the input ends short of it
        current_ = window;
        while (size < wanted) {
            const std::size_t step = std::min(READ_SIZE, wanted - size);
            std::size_t got = 0;
            if (!platform::read_at(in_, begin + size, window->data + size, step, got)) {
                result_.status = PatchStatus::read_error;
                result_.error_number = errno;
                give_back(window);
                return false;
            }
            if (got > 0 && !scanner_.scan(window->data + size, got, *this)) {
                give_back(window); // result_ tells why
                return false;
            }
            size += got;
            if (got < step) {
                at_end = true;
                break;
            }
        }
        window->size = size;
        for (ByteRange& range : window->changed) {
            range.second = std::min(range.second, size); // changed bytes lie before the end
        }
        if (size == 0) {
            give_back(window);
            return true;
        }
        if (!give(window)) {
            return false;
        }
        if (at_end) {
            return true;
        }
        begin += size;
    }
    return true;
}

PatchResult Pass::run(std::uint64_t size) {
    const auto align = [this](std::uint64_t offset) { return offset / block_size_ * block_size_; };
    bool ok = true;
    bool at_end = false;
    std::uint64_t position = 0;
    while (ok && !at_end && position < size) {
        std::uint64_t start = 0;
        std::uint64_t stop = 0;
        if (!platform::next_data(in_, position, size, start, stop)) {
            result_.status = PatchStatus::read_error;
            result_.error_number = errno;
            ok = false;
            break;
        }
        // Whole blocks of hole only: a block that holds data is read.
        start = std::max(position, align(start));
        stop = stop >= size ? size : std::max(start, align(stop + block_size_ - 1));
        ok = hole(position, start) && data(start, stop, at_end);
        position = stop;
    }
    // Past the size it had when it was opened, the input is read to its end
    // (a file that grew meanwhile is reported changed afterwards).
    if (ok && !at_end) {
        ok = data(position, UINT64_MAX, at_end);
    }
    if (ok && scanner_.inside_slot()) {
        result_.status = PatchStatus::cut_short;
    }
    stop_writer(!ok);
    if (ok && !writer_failed()) {
        writer_.finish(scanner_.position());
    }
    if (result_.status == PatchStatus::ok && writer_.status() != PatchStatus::ok) {
        result_.status = writer_.status();
        result_.error_number = writer_.error_number();
    }
    result_.slots = scanner_.slots();
    return result_;
}

} // namespace

PatchResult patch_file(std::FILE* in, std::FILE* out, std::uint64_t size, std::uint64_t block_size,
                       std::string_view path, std::FILE* notices, bool copy_in_system) {
    Pass pass(in, out, usable_block_size(block_size), path, notices, copy_in_system);
    return pass.run(size);
}

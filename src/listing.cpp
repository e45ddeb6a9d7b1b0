// The listing reads the target through a sliding buffer that always holds the
// whole of the slot it describes: the keyword, the key bytes and the reach
// of the path field. Keywords are found as a patch with a one-byte path
// finds them, the search of slot_patch.h skipping a found slot's key bytes
// and the two bytes that path and its NUL would replace.
#include "listing.h"

#include "platform/console.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/slot_text.h"
#include "report.h"
#include "slot_patch.h"
#include "target.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// From a slot's first byte: the bytes its line depends on.
constexpr std::size_t SLOT_SPAN = KEY_FIELD_SIZE + LIST_FIELD_REACH;
// From a slot's first byte: where the search for the next keyword resumes.
constexpr std::size_t SLOT_SKIP = KEY_FIELD_SIZE + 2;

// The bytes [start(), end()) of a file read from the front, in a buffer of
// fixed size.
class SlidingBuffer {
public:
    explicit SlidingBuffer(const platform::File& file)
        : file_(file), bytes_(SLOT_SPAN + READ_STEP) {}

    // Makes the buffer hold a slot's span from `offset` (at or after
    // start()), or all the file has from there, reading on only when it
    // does not yet. @returns false with errno.
    bool hold_from(std::uint64_t offset) {
        return ended_ || end() >= offset + SLOT_SPAN || fill_from(offset);
    }

    std::uint64_t start() const {
        return start_;
    }
    std::uint64_t end() const {
        return start_ + size_;
    }
    bool ended() const {
        return ended_;
    }
    // The byte at `offset`, which the buffer holds.
    const unsigned char* at(std::uint64_t offset) const {
        return bytes_.data() + (offset - start_);
    }
    std::size_t size() const {
        return size_;
    }

private:
    // Drops the bytes before `offset`, then reads on until the buffer is
    // full or the file ends.
    bool fill_from(std::uint64_t offset) {
        const std::size_t drop = static_cast<std::size_t>(std::min(offset, end()) - start_);
        std::memmove(bytes_.data(), bytes_.data() + drop, size_ - drop);
        start_ += drop;
        size_ -= drop;
        while (!ended_ && size_ < bytes_.size()) {
            std::size_t got = 0;
            if (!platform::read_at(file_, end(), bytes_.data() + size_, bytes_.size() - size_,
                                   got)) {
                return false;
            }
            ended_ = got == 0;
            size_ += got;
        }
        return true;
    }

    const platform::File& file_;
    std::vector<unsigned char> bytes_;
    std::uint64_t start_ = 0;
    std::size_t size_ = 0;
    bool ended_ = false;
};

// What one slot holds, from the bytes at its first byte on.
struct SlotView {
    std::string room = "-";
    std::string_view path;
    bool cut_short = false; // the file ends before the path's NUL
    bool unended = false;   // no NUL in the reach, and the file goes on
};

SlotView view_of(const unsigned char* slot, std::size_t size, bool file_ended) {
    SlotView view;
    if (size < KEY_FIELD_SIZE) {
        view.cut_short = true;
        return view;
    }
    const auto* const field = reinterpret_cast<const char*>(slot + KEY_FIELD_SIZE);
    const std::size_t field_size = size - KEY_FIELD_SIZE;
    // A mark after the next slot's keyword is that slot's, and no mark can
    // overlap a keyword.
    const std::size_t next_slot = find_keyword(slot, SLOT_SKIP, size);
    const auto* const marks_end = reinterpret_cast<const char*>(slot + next_slot);
    const auto* const mark =
        std::search(field, marks_end, std::begin(END_MARK), std::end(END_MARK),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
    if (mark != marks_end) {
        view.room = std::to_string(mark - field);
    }
    const void* const nul = std::memchr(field, '\0', field_size);
    view.path = std::string_view(
        field, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field)
                              : field_size);
    if (nul == nullptr) {
        (file_ended && field_size < LIST_FIELD_REACH ? view.cut_short : view.unended) = true;
    }
    return view;
}

// The path as text that reads back to its bytes: a backslash as two, a
// printable ASCII character or one the target reads beyond ASCII as
// itself, every other byte as \x and two lowercase hex digits.
std::string shown_path(const platform::SlotText& slot_text, std::string_view path) {
    std::string text;
    std::string character;
    for (std::size_t at = 0; at < path.size();) {
        const auto byte = static_cast<unsigned char>(path[at]);
        const std::size_t size = byte >= 0x80 ? slot_text.character_at(path, at, character) : 0;
        if (size > 0) {
            text += character;
            at += size;
            continue;
        }
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += static_cast<char>(byte);
        } else {
            constexpr char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0xF];
        }
        ++at;
    }
    return text;
}

// Prints the slot's line, and a note on standard error where its path does
// not end. @returns false when standard output fails.
bool print_slot(const std::string& target, const platform::SlotText& slot_text,
                std::uint64_t offset, const SlotView& view) {
    const std::string text =
        std::to_string(offset) + ' ' + view.room + ' ' + shown_path(slot_text, view.path) + '\n';
    if (!platform::put_text(stdout, text)) {
        return false;
    }
    if (view.cut_short) {
        report(target, "the slot at offset " + std::to_string(offset) +
                           " is cut short by the end of the file");
    } else if (view.unended) {
        report(target, "the path of the slot at offset " + std::to_string(offset) +
                           " has no NUL in its first " + std::to_string(LIST_FIELD_REACH) +
                           " bytes");
    }
    return true;
}

} // namespace

int list_slots(const std::string& target, const std::string& host) {
    platform::FileInfo info;
    if (!leads_to_a_regular_file(target, info)) {
        return FAILURE;
    }
    // What was checked may have been replaced since: only a regular file
    // is read.
    const platform::File file = platform::open_for_reading(target);
    if (!file.is_open() || !platform::file_info(file, info)) {
        report_error(target);
        return FAILURE;
    }
    if (info.kind != platform::FileKind::regular) {
        report(target, "not a regular file");
        return FAILURE;
    }
    platform::SlotText slot_text;
    std::string culprit;
    std::string reason;
    if (!slot_text.read_for(target, host, culprit, reason)) {
        report(culprit, reason);
        return FAILURE;
    }
    SlidingBuffer buffer(file);
    std::uint64_t from = 0; // where the next keyword may start
    for (;;) {
        if (!buffer.hold_from(from)) {
            report_error(target);
            return FAILURE;
        }
        const std::size_t skip = static_cast<std::size_t>(from - buffer.start());
        const std::size_t found = find_keyword(buffer.at(buffer.start()), skip, buffer.size());
        if (found == buffer.size()) {
            if (buffer.ended()) {
                break;
            }
            // A keyword may begin in the last bytes and go on in the next.
            from = std::max(from,
                            buffer.end() - std::min<std::uint64_t>(buffer.end(), KEYWORD_SIZE - 1));
            continue;
        }
        const std::uint64_t offset = buffer.start() + found;
        if (!buffer.hold_from(offset)) {
            report_error(target);
            return FAILURE;
        }
        const std::uint64_t there = buffer.end() - offset;
        const std::size_t span =
            static_cast<std::size_t>(std::min<std::uint64_t>(there, SLOT_SPAN));
        if (!print_slot(target, slot_text, offset,
                        view_of(buffer.at(offset), span, buffer.ended() && span == there))) {
            report_error("stdout");
            return FAILURE;
        }
        from = offset + SLOT_SKIP;
    }
    if (std::fflush(stdout) != 0) {
        report_error("stdout");
        return FAILURE;
    }
    return 0;
}

#include "slot_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The scanner tests two keyword bytes per position before it compares the
// whole keyword: the 'P' and the closing NUL. Runs of the marker characters
// without the NUL (the worst input for a per-character match) never pass
// both tests, and in ordinary executables the pair is rare.
constexpr std::size_t FIRST_PROBE = 3;                 // 'P'
constexpr std::size_t SECOND_PROBE = KEYWORD_SIZE - 1; // '\0'
static_assert(patch_keyword[FIRST_PROBE] == 'P' && patch_keyword[SECOND_PROBE] == '\0');

// Positions tested per step. A step has no branch inside, so the compiler
// turns it into vector compares; it beat a word-at-a-time test, memchr on
// the 'P' and a Horspool skip, on random and adversarial bytes alike
// (bench/README.md). A step with a candidate is narrowed in steps of
// SUB_PASS before single positions are compared, so that an input with a
// slot every few hundred bytes does not pay a memcmp per position.
constexpr std::size_t PASS = 256;
constexpr std::size_t SUB_PASS = 32;

// True when one of the N positions from p on passes both probe tests.
template <std::size_t N> bool any_candidate(const unsigned char* p) {
    unsigned char candidates = 0;
    for (std::size_t k = 0; k < N; ++k) {
        candidates |=
            static_cast<unsigned char>((p[k + FIRST_PROBE] == 'P') & (p[k + SECOND_PROBE] == '\0'));
    }
    return candidates != 0;
}

bool keyword_at(const unsigned char* p) {
    return std::memcmp(p, patch_keyword, KEYWORD_SIZE) == 0;
}

// The first keyword that starts in [at, end), or `end`. A keyword starting
// anywhere before `end` lies wholly in the data.
std::size_t first_keyword(const unsigned char* data, std::size_t at, std::size_t end) {
    for (; end - at >= SUB_PASS; at += SUB_PASS) {
        if (any_candidate<SUB_PASS>(data + at)) {
            for (std::size_t k = at; k < at + SUB_PASS; ++k) {
                if (data[k + FIRST_PROBE] == 'P' && keyword_at(data + k)) {
                    return k;
                }
            }
        }
    }
    for (; at < end; ++at) {
        if (keyword_at(data + at)) {
            return at;
        }
    }
    return end;
}

// Announces each slot on the notice stream; patch_stream writes whole
// blocks and needs no word of the bytes changed.
class NoticeSink : public SlotSink {
public:
    explicit NoticeSink(std::FILE* notices) : notices_(notices) {}
    bool slot_found(std::uint64_t) override {
        if (std::fputs(FOUND_NOTICE, notices_) == EOF) {
            error_number = errno;
            return false;
        }
        return true;
    }
    void bytes_changed(std::uint64_t, std::size_t) override {}
    int error_number = 0;

private:
    std::FILE* notices_;
};

} // namespace

// On x86-64 with GNU ifuncs (Linux), the bulk of the search has a second
// copy built for AVX2, which tests 32 positions per instruction; the loader
// picks the copy once, by what the processor has. Sanitizer builds keep the
// one copy.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute) &&                         \
    !defined(__SANITIZE_ADDRESS__)
#if __has_attribute(target_clones)
#define SLOTPATCH_SEARCH_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef SLOTPATCH_SEARCH_CLONES
#define SLOTPATCH_SEARCH_CLONES
#endif

namespace {

// The first PASS-sized step from `at` on that holds a candidate, or the
// first position past the whole steps before `end`.
SLOTPATCH_SEARCH_CLONES
std::size_t skip_plain_steps(const unsigned char* data, std::size_t at, std::size_t end) {
    while (end - at >= PASS && !any_candidate<PASS>(data + at)) {
        at += PASS;
    }
    return at;
}

} // namespace

std::size_t find_keyword(const unsigned char* data, std::size_t from, std::size_t size) {
    if (size < KEYWORD_SIZE || from > size - KEYWORD_SIZE) {
        return size;
    }
    const std::size_t end = size - KEYWORD_SIZE + 1; // past the last position a keyword can start
    std::size_t at = from;
    for (;;) {
        at = skip_plain_steps(data, at, end);
        if (end - at < PASS) {
            break;
        }
        const std::size_t found = first_keyword(data, at, at + PASS);
        if (found != at + PASS) {
            return found;
        }
        at += PASS;
    }
    const std::size_t found = first_keyword(data, at, end);
    return found != end ? found : size;
}

SlotScanner::SlotScanner(std::string_view path) : path_(path) {}

bool SlotScanner::found_at(std::uint64_t offset, SlotSink& sink) {
    ++slots_;
    field_ = Field::key;
    field_done_ = 0;
    carried_ = 0; // the slot's own bytes are not searched
    // An earlier slot's look ends here: a keyword cannot overlap a mark.
    watching_ = true;
    mark_first_ = offset + KEY_FIELD_SIZE;
    mark_limit_ = mark_first_ + path_.size() + 1;
    mark_next_ = mark_first_;
    mark_matched_ = 0;
    return sink.slot_found(offset);
}

// Looks at the input bytes data[0, size), at `offset` of the input, before
// anything is written over them. false when the path does not fit.
bool SlotScanner::watch_for_mark(const unsigned char* data, std::size_t size,
                                 std::uint64_t offset) {
    std::size_t i = mark_next_ > offset ? static_cast<std::size_t>(mark_next_ - offset) : 0;
    for (; watching_ && i < size; ++i) {
        const std::uint64_t at = offset + i;
        const unsigned char c = data[i];
        if (mark_matched_ > 0 && c == END_MARK[mark_matched_]) {
            if (++mark_matched_ == END_MARK_SIZE) {
                too_long_ = true;
                room_ = at + 1 - END_MARK_SIZE - mark_first_;
                return false;
            }
            continue;
        }
        mark_matched_ = at < mark_limit_ && c == END_MARK[0] ? 1 : 0;
        watching_ = mark_matched_ > 0 || at + 1 < mark_limit_;
    }
    mark_next_ = offset + i;
    return true;
}

void SlotScanner::keep_tail(const unsigned char* bytes, std::size_t size) {
    carried_ = std::min(CARRY_SIZE, size);
    std::memmove(carry_, bytes + size - carried_, carried_);
}

bool SlotScanner::scan(unsigned char* data, std::size_t size, SlotSink& sink) {
    if (too_long_) {
        return false; // the scan went no further
    }
    const std::size_t path_field_bytes = path_.size() + 1; // the path and its NUL
    const std::uint64_t base = position_;
    position_ += size;
    std::size_t pos = 0;
    while (pos < size) {
        if (field_ == Field::key) {
            const std::size_t step =
                std::min(KEY_FIELD_SIZE - KEYWORD_SIZE - field_done_, size - pos);
            pos += step;
            field_done_ += step;
            if (field_done_ == KEY_FIELD_SIZE - KEYWORD_SIZE) {
                field_ = Field::path;
                field_done_ = 0;
            }
            continue;
        }
        if (field_ == Field::path) {
            // The output has the input's length, so the path is written over
            // the input bytes it replaces, once they were looked at for the
            // end mark.
            const std::size_t step = std::min(path_field_bytes - field_done_, size - pos);
            if (!watch_for_mark(data + pos, step, base + pos)) {
                return false;
            }
            const std::size_t from_path =
                field_done_ < path_.size() ? std::min(step, path_.size() - field_done_) : 0;
            if (from_path > 0) {
                std::memcpy(data + pos, path_.data() + field_done_, from_path);
            }
            if (from_path < step) {
                data[pos + from_path] = '\0';
            }
            sink.bytes_changed(base + pos, step);
            pos += step;
            field_done_ += step;
            if (field_done_ == path_field_bytes) {
                field_ = Field::none;
            }
            continue;
        }
        // A mark that began among the replaced bytes ends in the next ones,
        // which the scan leaves as they are.
        if (watching_ && !watch_for_mark(data + pos, size - pos, base + pos)) {
            return false;
        }
        if (carried_ > 0) {
            // A keyword that began in the bytes before: searched in the
            // carried bytes joined to as many of the next ones as it needs.
            unsigned char joined[2 * CARRY_SIZE];
            const std::size_t more = std::min(CARRY_SIZE, size - pos);
            std::memcpy(joined, carry_, carried_);
            std::memcpy(joined + carried_, data + pos, more);
            const std::size_t joined_size = carried_ + more;
            const std::size_t found = find_keyword(joined, 0, joined_size);
            if (found < carried_) {
                const std::size_t before = carried_ - found; // keyword bytes before data + pos
                if (!found_at(base + pos - before, sink)) {
                    return false;
                }
                pos += KEYWORD_SIZE - before;
                continue;
            }
            if (more < CARRY_SIZE) {
                // The piece ends before such a keyword could: carry on.
                keep_tail(joined, joined_size);
                return true;
            }
            carried_ = 0;
        }
        const std::size_t found = find_keyword(data, pos, size);
        if (found == size) {
            // A keyword may still start in the last bytes.
            keep_tail(data + pos, size - pos);
            return true;
        }
        if (!found_at(base + found, sink)) {
            return false;
        }
        pos = found + KEYWORD_SIZE;
    }
    return true;
}

std::uint64_t SlotScanner::bytes_before_rest() const {
    const std::uint64_t path_field_bytes = path_.size() + 1;
    constexpr std::uint64_t key_bytes = KEY_FIELD_SIZE - KEYWORD_SIZE;
    switch (field_) {
    case Field::key:
        return key_bytes - field_done_ + path_field_bytes;
    case Field::path:
        return path_field_bytes - field_done_;
    case Field::none:
        break;
    }
    // Only the whole marker before a zero makes a keyword of it.
    const bool marker_pending =
        carried_ == CARRY_SIZE && std::memcmp(carry_, patch_keyword, CARRY_SIZE) == 0;
    return marker_pending ? 1 + key_bytes + path_field_bytes : 0;
}

void SlotScanner::skip_zeros(std::uint64_t size) {
    position_ += size;
    if (size > 0) {
        carried_ = 0;      // zeros start no keyword,
        watching_ = false; // nor hold a mark, nor let one go on
    }
}

PatchResult patch_stream(std::FILE* in, std::FILE* out, std::string_view path, std::FILE* notices,
                         std::size_t block_size) {
    block_size = std::max<std::size_t>(block_size, 1);
    // The block starts on a cache-line boundary: the kernel copies into it
    // and out of it much faster there than at an odd offset
    // (bench/README.md).
    constexpr std::size_t ALIGNMENT = 64;
    std::vector<unsigned char> buffer(ALIGNMENT + block_size);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(buffer.data()) % ALIGNMENT;
    unsigned char* const block = buffer.data() + (misalignment == 0 ? 0 : ALIGNMENT - misalignment);

    SlotScanner scanner(path);
    NoticeSink sink(notices);
    PatchResult result;
    for (;;) {
        const std::size_t got = std::fread(block, 1, block_size, in);
        if (std::ferror(in)) {
            result.status = PatchStatus::read_error;
            result.error_number = errno;
            break;
        }
        if (got == 0) {
            if (scanner.inside_slot()) {
                result.status = PatchStatus::cut_short;
            }
            break;
        }
        if (!scanner.scan(block, got, sink)) {
            if (scanner.too_long()) {
                scanner.report_too_long(result);
            } else {
                result.status = PatchStatus::notice_error;
                result.error_number = sink.error_number;
            }
            break;
        }
        if (std::fwrite(block, 1, got, out) != got) {
            result.status = PatchStatus::write_error;
            result.error_number = errno;
            break;
        }
    }
    result.slots = scanner.slots();
    return result;
}

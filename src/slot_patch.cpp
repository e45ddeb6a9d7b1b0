#include "slot_patch.h"

#include "slotpatch/slot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

// The vector search: x86-64 with GCC's or Clang's target attributes, unless
// the build asks for the plain search alone (SLOTPATCH_PLAIN_SEARCH, for
// tests on the path other processors take).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(SLOTPATCH_PLAIN_SEARCH)
#define SLOTPATCH_VECTOR_SEARCH 1
#include <immintrin.h>
#else
#define SLOTPATCH_VECTOR_SEARCH 0
#endif

// The slot format as slot.h writes it, which the scanner must read alike.
namespace {
constexpr unsigned char SLOT_H_END_MARK[] = SLOTPATCH_END_MARK_;
constexpr bool same_end_mark() {
    for (std::size_t i = 0; i < END_MARK_SIZE; ++i) {
        if (END_MARK[i] != SLOT_H_END_MARK[i]) {
            return false;
        }
    }
    return true;
}
} // namespace
static_assert(KEY_FIELD_SIZE == SLOTPATCH_KEY_SIZE, "slot.h's key field has another size");
static_assert(END_MARK_SIZE == SLOTPATCH_END_MARK_SIZE && sizeof SLOT_H_END_MARK == END_MARK_SIZE,
              "slot.h's end mark has another size");
static_assert(same_end_mark(), "slot.h's end mark has other bytes");

namespace {

// The scanner tests two keyword bytes per position before it compares the
// whole keyword: the 'P' and the closing NUL. In ordinary executables the
// pair is rare; where it is not (runs of near misses), the whole keyword is
// compared at every position of the block at once, without a branch per
// position, so that near misses cost little more than random bytes.
constexpr std::size_t FIRST_PROBE = 3;                 // 'P'
constexpr std::size_t SECOND_PROBE = KEYWORD_SIZE - 1; // '\0'
static_assert(patch_keyword[FIRST_PROBE] == 'P' && patch_keyword[SECOND_PROBE] == '\0');

// Positions tested per step. A step has no branch inside, so the compiler
// turns it into vector compares; it beat a word-at-a-time test, memchr on
// the 'P' and a Horspool skip, on random and adversarial bytes alike
// (bench/README.md). A step with a candidate is narrowed to blocks of
// BLOCK positions, each compared whole.
constexpr std::size_t PASS = 256;
constexpr std::size_t BLOCK = 32;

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

// The first of the BLOCK positions from p on where the whole keyword
// starts, or BLOCK: every byte of the keyword compared at every position,
// the results combined without a branch.
std::size_t first_in_block(const unsigned char* p) {
    unsigned char hits[BLOCK];
    for (std::size_t k = 0; k < BLOCK; ++k) {
        hits[k] = 1;
    }
    for (std::size_t j = 0; j < KEYWORD_SIZE; ++j) {
        const auto byte = static_cast<unsigned char>(patch_keyword[j]);
        for (std::size_t k = 0; k < BLOCK; ++k) {
            hits[k] &= static_cast<unsigned char>(p[k + j] == byte);
        }
    }
    for (std::size_t k = 0; k < BLOCK; ++k) {
        if (hits[k] != 0) {
            return k;
        }
    }
    return BLOCK;
}

// The plain search, for every processor: the first keyword that starts in
// [at, end), or `end`; a keyword starting before `end` lies wholly in the
// data.
std::size_t search_plain(const unsigned char* data, std::size_t at, std::size_t end) {
    for (;;) {
        while (end - at >= PASS && !any_candidate<PASS>(data + at)) {
            at += PASS;
        }
        const std::size_t stop = end - at >= PASS ? at + PASS : end;
        for (; stop - at >= BLOCK; at += BLOCK) {
            if (any_candidate<BLOCK>(data + at)) {
                const std::size_t found = first_in_block(data + at);
                if (found != BLOCK) {
                    return at + found;
                }
            }
        }
        if (stop == end) {
            break;
        }
    }
    for (; at < end; ++at) {
        if (keyword_at(data + at)) {
            return at;
        }
    }
    return end;
}

#if SLOTPATCH_VECTOR_SEARCH
// The same with AVX2 instructions, 32 positions per compare: the two probes
// over 64 positions per step, then for a step with a candidate the whole
// keyword over each half.
__attribute__((target("avx2"))) unsigned keyword_mask(const unsigned char* p) {
    __m256i all = _mm256_set1_epi8(-1);
    for (std::size_t j = 0; j < KEYWORD_SIZE; ++j) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j)); // NOLINT
        all = _mm256_and_si256(all, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(patch_keyword[j])));
    }
    return static_cast<unsigned>(_mm256_movemask_epi8(all));
}

__attribute__((target("avx2"))) __m256i probes(const unsigned char* p) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + FIRST_PROBE));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + SECOND_PROBE));
    return _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('P')),
                            _mm256_cmpeq_epi8(second, _mm256_setzero_si256()));
}

__attribute__((target("avx2"))) std::size_t search_vector(const unsigned char* data, std::size_t at,
                                                          std::size_t end) {
    for (; end - at >= 2 * BLOCK; at += 2 * BLOCK) {
        const __m256i low = probes(data + at);
        const __m256i high = probes(data + at + BLOCK);
        const __m256i either = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(either, either) != 0) {
            continue;
        }
        for (std::size_t half = 0; half < 2 * BLOCK; half += BLOCK) {
            if (const unsigned mask = keyword_mask(data + at + half); mask != 0) {
                return at + half + static_cast<std::size_t>(__builtin_ctz(mask));
            }
        }
    }
    return search_plain(data, at, end);
}

bool processor_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

} // namespace

bool vector_search_available() {
#if SLOTPATCH_VECTOR_SEARCH
    return processor_has_avx2();
#else
    return false;
#endif
}

std::size_t find_keyword_by(SearchPath path, const unsigned char* data, std::size_t from,
                            std::size_t size) {
    if (size < KEYWORD_SIZE || from > size - KEYWORD_SIZE) {
        return size;
    }
    const std::size_t end = size - KEYWORD_SIZE + 1; // past the last position a keyword can start
    std::size_t found = end;
#if SLOTPATCH_VECTOR_SEARCH
    if (path == SearchPath::vector && processor_has_avx2()) {
        found = search_vector(data, from, end);
    } else
#endif
    {
        (void)path;
        found = search_plain(data, from, end);
    }
    return found != end ? found : size;
}

std::size_t find_keyword(const unsigned char* data, std::size_t from, std::size_t size) {
    return find_keyword_by(SearchPath::vector, data, from, size);
}

namespace {

// Announces each slot on the notice stream; patch_stream writes whole
// blocks and needs no word of the bytes changed.
class NoticeSink : public SlotSink {
public:
    explicit NoticeSink(std::FILE* notices) : notices_(notices) {}
    SinkResult slot_found(std::uint64_t) override {
        return write_found_notice(notices_, error_number);
    }
    void bytes_changed(std::uint64_t, std::size_t) override {}
    int error_number = 0;

private:
    std::FILE* notices_;
};

} // namespace

SinkResult write_found_notice(std::FILE* notices, int& error_number) {
    if (std::fputs(FOUND_NOTICE, notices) == EOF) {
        error_number = errno;
        return SinkResult::notice_failed;
    }
    return SinkResult::go_on;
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
    return sink.slot_found(offset) == SinkResult::go_on;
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
    const std::uint64_t base = position_;
    position_ += size;
    std::size_t pos = 0;
    while (pos < size) {
        Reached next;
        switch (field_) {
        case Field::key:
            next = pass_key(pos, size);
            break;
        case Field::path:
            next = write_path(data, pos, size, base, sink);
            break;
        case Field::none:
            next = look_for_keyword(data, pos, size, base, sink);
            break;
        }
        if (!next) {
            return false;
        }
        pos = *next;
    }
    return true;
}

// The key field's bytes after the keyword stay as they are.
SlotScanner::Reached SlotScanner::pass_key(std::size_t pos, std::size_t size) {
    const std::size_t step = std::min(KEY_FIELD_SIZE - KEYWORD_SIZE - field_done_, size - pos);
    field_done_ += step;
    if (field_done_ == KEY_FIELD_SIZE - KEYWORD_SIZE) {
        field_ = Field::path;
        field_done_ = 0;
    }
    return pos + step;
}

// The output has the input's length, so the path is written over the input
// bytes it replaces, once they were looked at for the end mark.
SlotScanner::Reached SlotScanner::write_path(unsigned char* data, std::size_t pos, std::size_t size,
                                             std::uint64_t base, SlotSink& sink) {
    const std::size_t path_field_bytes = path_.size() + 1; // the path and its NUL
    const std::size_t step = std::min(path_field_bytes - field_done_, size - pos);
    if (!watch_for_mark(data + pos, step, base + pos)) {
        return std::nullopt;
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
    field_done_ += step;
    if (field_done_ == path_field_bytes) {
        field_ = Field::none;
    }
    return pos + step;
}

SlotScanner::Reached SlotScanner::look_for_keyword(const unsigned char* data, std::size_t pos,
                                                   std::size_t size, std::uint64_t base,
                                                   SlotSink& sink) {
    // A mark that began among the replaced bytes ends in the next ones,
    // which the scan leaves as they are.
    if (watching_ && !watch_for_mark(data + pos, size - pos, base + pos)) {
        return std::nullopt;
    }
    if (carried_ > 0) {
        return look_across_carry(data, pos, size, base, sink);
    }
    const std::size_t found = find_keyword(data, pos, size);
    if (found == size) {
        // A keyword may still start in the last bytes.
        keep_tail(data + pos, size - pos);
        return size;
    }
    if (!found_at(base + found, sink)) {
        return std::nullopt;
    }
    return found + KEYWORD_SIZE;
}

// A keyword that began in the bytes before: searched in the carried bytes
// joined to as many of the next ones as it needs. When there is none, the
// carried bytes are let go and the search goes on from `pos`.
SlotScanner::Reached SlotScanner::look_across_carry(const unsigned char* data, std::size_t pos,
                                                    std::size_t size, std::uint64_t base,
                                                    SlotSink& sink) {
    unsigned char joined[2 * CARRY_SIZE];
    const std::size_t more = std::min(CARRY_SIZE, size - pos);
    std::memcpy(joined, carry_, carried_);
    std::memcpy(joined + carried_, data + pos, more);
    const std::size_t joined_size = carried_ + more;
    const std::size_t found = find_keyword(joined, 0, joined_size);
    if (found < carried_) {
        const std::size_t before = carried_ - found; // keyword bytes before data + pos
        if (!found_at(base + pos - before, sink)) {
            return std::nullopt;
        }
        return pos + KEYWORD_SIZE - before;
    }
    if (more < CARRY_SIZE) {
        // The piece ends before such a keyword could: carry on.
        keep_tail(joined, joined_size);
        return size;
    }
    carried_ = 0;
    return pos;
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
                         std::size_t read_step) {
    read_step = std::max<std::size_t>(read_step, 1);
    // The block starts on a cache-line boundary: the kernel copies into it
    // and out of it much faster there than at an odd offset
    // (bench/README.md).
    constexpr std::size_t ALIGNMENT = 64;
    std::vector<unsigned char> buffer(ALIGNMENT + read_step);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(buffer.data()) % ALIGNMENT;
    unsigned char* const block = buffer.data() + (misalignment == 0 ? 0 : ALIGNMENT - misalignment);

    SlotScanner scanner(path);
    NoticeSink sink(notices);
    PatchResult result;
    for (;;) {
        const std::size_t got = std::fread(block, 1, read_step, in);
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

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
// turns it into vector compares (16 positions per instruction with the
// x86-64 baseline). bench/filter_bench measured the search at about 24 GiB/s
// on random bytes and on the adversarial input, against 6 GiB/s for a test
// of 8 positions per 64-bit word with a branch per word, 13 (random) and
// 3.5 (adversarial) for memchr on the 'P', and 4 and 0.5 for a Horspool
// skip on the last byte; the whole program went from 1.65 to 1.47 times
// the time of cat on 512 MiB of random bytes (bench/tool_bench). A step
// with a candidate is narrowed in steps of SUB_PASS before single positions
// are compared, so that an input with a slot every few hundred bytes does
// not pay a memcmp for each of the 256 positions.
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
                if (keyword_at(data + k)) {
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

enum class Field { none, key, path };

} // namespace

std::size_t find_keyword(const unsigned char* data, std::size_t from, std::size_t size) {
    if (size < KEYWORD_SIZE || from > size - KEYWORD_SIZE) {
        return size;
    }
    const std::size_t end = size - KEYWORD_SIZE + 1; // past the last position a keyword can start
    std::size_t at = from;
    for (; end - at >= PASS; at += PASS) {
        if (any_candidate<PASS>(data + at)) {
            const std::size_t found = first_keyword(data, at, at + PASS);
            if (found != at + PASS) {
                return found;
            }
        }
    }
    const std::size_t found = first_keyword(data, at, end);
    return found != end ? found : size;
}

PatchResult patch_stream(std::FILE* in, std::FILE* out, std::string_view path, std::FILE* notices,
                         std::size_t block_size) {
    // The buffer keeps room before each block for the last bytes of the
    // previous one, so that a keyword split across two reads is matched as
    // one run of memory. Those bytes have been written already; only the
    // block itself goes out after the scan.
    constexpr std::size_t CARRY_ROOM = KEYWORD_SIZE - 1;
    block_size = std::max<std::size_t>(block_size, 1);
    // The block itself starts on a cache-line boundary: the kernel copies
    // into it and out of it much faster there than at the odd offset the
    // carry room would give it (1.47 against 1.22 times the time of cat on
    // 512 MiB of random bytes, bench/tool_bench).
    constexpr std::size_t ALIGNMENT = 64;
    std::vector<unsigned char> buffer(CARRY_ROOM + ALIGNMENT + block_size);
    const auto misalignment =
        reinterpret_cast<std::uintptr_t>(buffer.data() + CARRY_ROOM) % ALIGNMENT;
    unsigned char* const block =
        buffer.data() + CARRY_ROOM + (misalignment == 0 ? 0 : ALIGNMENT - misalignment);
    unsigned char* const base = block - CARRY_ROOM;       // the carried bytes, then the block
    const std::size_t path_field_bytes = path.size() + 1; // the path and its NUL

    PatchResult result;
    Field field = Field::none;  // inside a found slot: which part of it
    std::size_t field_done = 0; // bytes of that part passed so far
    std::size_t carried = 0;    // bytes before `block`, written but still to scan

    for (;;) {
        const std::size_t got = std::fread(block, 1, block_size, in);
        if (std::ferror(in)) {
            result.status = PatchStatus::read_error;
            result.error_number = errno;
            return result;
        }
        if (got == 0) {
            break;
        }
        std::size_t pos = 0;
        while (pos < got) {
            if (field == Field::key) {
                const std::size_t step =
                    std::min(KEY_FIELD_SIZE - KEYWORD_SIZE - field_done, got - pos);
                pos += step;
                field_done += step;
                if (field_done == KEY_FIELD_SIZE - KEYWORD_SIZE) {
                    field = Field::path;
                    field_done = 0;
                }
                continue;
            }
            if (field == Field::path) {
                // The output has the input's length, so the path is written
                // over the input bytes it replaces, in the block itself.
                const std::size_t step = std::min(path_field_bytes - field_done, got - pos);
                const std::size_t from_path =
                    field_done < path.size() ? std::min(step, path.size() - field_done) : 0;
                if (from_path > 0) {
                    std::memcpy(block + pos, path.data() + field_done, from_path);
                }
                if (from_path < step) {
                    block[pos + from_path] = '\0';
                }
                pos += step;
                field_done += step;
                if (field_done == path_field_bytes) {
                    field = Field::none;
                }
                continue;
            }
            const std::size_t start = CARRY_ROOM + pos - carried;
            const std::size_t end = CARRY_ROOM + got;
            carried = 0;
            const std::size_t found = find_keyword(base, start, end);
            if (found == end) {
                // A keyword may still start in the last bytes scanned.
                carried = std::min(CARRY_ROOM, end - start);
                std::memmove(block - carried, base + end - carried, carried);
                break;
            }
            ++result.slots;
            if (std::fputs("Found keyword\n", notices) == EOF) {
                result.status = PatchStatus::notice_error;
                result.error_number = errno;
                return result;
            }
            pos = found + KEYWORD_SIZE - CARRY_ROOM;
            field = Field::key;
            field_done = 0;
        }
        if (std::fwrite(block, 1, got, out) != got) {
            result.status = PatchStatus::write_error;
            result.error_number = errno;
            return result;
        }
    }
    if (field != Field::none) {
        result.status = PatchStatus::cut_short;
    }
    return result;
}

#include "slot_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;

// The scanner tests two keyword bytes per position before it compares the
// whole keyword: the 'P' and the closing NUL. Runs of the marker characters
// without the NUL (the worst input for a per-character match) never pass
// both tests, and in ordinary executables the pair is rare.
constexpr std::size_t FIRST_PROBE = 3;                 // 'P'
constexpr std::size_t SECOND_PROBE = KEYWORD_SIZE - 1; // '\0'
static_assert(patch_keyword[FIRST_PROBE] == 'P' && patch_keyword[SECOND_PROBE] == '\0');

std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The high bit of each byte of `word` that is zero, and of no other byte.
std::uint64_t zero_bytes(std::uint64_t word) {
    return ~(((word & LOW_BITS) + LOW_BITS) | word) & HIGH_BITS;
}

bool keyword_at(const unsigned char* p) {
    return std::memcmp(p, patch_keyword, KEYWORD_SIZE) == 0;
}

enum class Field { none, key, path };

} // namespace

std::size_t find_keyword(const unsigned char* data, std::size_t from, std::size_t size) {
    if (size < KEYWORD_SIZE || from > size - KEYWORD_SIZE) {
        return size;
    }
    const std::size_t last = size - KEYWORD_SIZE; // last position a keyword can start
    constexpr std::uint64_t probe_pattern = EVERY_BYTE * static_cast<unsigned char>('P');
    std::size_t at = from;
    // Eight candidate positions per step, tested without a branch per byte.
    // A word with a hit is then checked position by position, so the byte
    // order of the machine does not matter.
    constexpr std::size_t STEP = sizeof(std::uint64_t);
    while (at + STEP - 1 <= last && at + SECOND_PROBE + STEP <= size) {
        const std::uint64_t hits = zero_bytes(load_word(data + at + FIRST_PROBE) ^ probe_pattern) &
                                   zero_bytes(load_word(data + at + SECOND_PROBE));
        if (hits != 0) {
            for (std::size_t k = 0; k < STEP; ++k) {
                if (keyword_at(data + at + k)) {
                    return at + k;
                }
            }
        }
        at += STEP;
    }
    for (; at <= last; ++at) {
        if (keyword_at(data + at)) {
            return at;
        }
    }
    return size;
}

PatchResult patch_stream(std::FILE* in, std::FILE* out, std::string_view path, std::FILE* notices,
                         std::size_t block_size) {
    // The buffer keeps room before each block for the last bytes of the
    // previous one, so that a keyword split across two reads is matched as
    // one run of memory. Those bytes have been written already; only the
    // block itself goes out after the scan.
    constexpr std::size_t CARRY_ROOM = KEYWORD_SIZE - 1;
    block_size = std::max<std::size_t>(block_size, 1);
    std::vector<unsigned char> buffer(CARRY_ROOM + block_size);
    unsigned char* const block = buffer.data() + CARRY_ROOM;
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
            const std::size_t found = find_keyword(buffer.data(), start, end);
            if (found == end) {
                // A keyword may still start in the last bytes scanned.
                carried = std::min(CARRY_ROOM, end - start);
                std::memmove(block - carried, buffer.data() + end - carried, carried);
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

#include "bench_inputs.h"

#include "slot_patch.h"

#include <algorithm>
#include <cstring>

namespace bench {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// A slot: the keyword, its 4 key bytes and a zero-filled path field wide
// enough for PATCH_PATH and its NUL.
constexpr std::size_t PATH_FIELD_SIZE = 64;
constexpr std::size_t SLOT_SIZE = KEY_FIELD_SIZE + PATH_FIELD_SIZE;
static_assert(PATCH_PATH.size() < PATH_FIELD_SIZE);
constexpr unsigned char KEY_BYTES[KEY_FIELD_SIZE - KEYWORD_SIZE] = {'K', 'E', 'Y', '1'};

// Off any power of two, so that no slot sits where a block or a word starts.
constexpr std::uint64_t FIRST_SLOT = 1001;

// The adversarial input alternates segments of the marker characters
// without the NUL and of '-'; an odd length keeps the segments from lining
// up with blocks.
constexpr std::uint64_t SEGMENT_SIZE = 4099;
constexpr std::size_t MARKER_SIZE = KEYWORD_SIZE - 1;

std::uint64_t slot_period(Shape shape) {
    return shape == Shape::dense ? 300 : 32 * MIB;
}

// splitmix64: fast, and good enough that random bytes hold no keyword.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

std::string_view shape_name(Shape shape) {
    switch (shape) {
    case Shape::random:
        return "random";
    case Shape::adversarial:
        return "adversarial";
    case Shape::dense:
        return "dense";
    case Shape::near_miss:
        return "nearmiss";
    case Shape::probes:
        return "probes";
    }
    return "?";
}

InputGenerator::InputGenerator(Shape shape, std::uint64_t size, bool patched,
                               std::uint64_t slot_period_bytes)
    : shape_(shape), size_(size), patched_(patched),
      period_(slot_period_bytes != 0 ? slot_period_bytes : slot_period(shape)),
      random_state_(0x5107'7A7C'4000'0000ULL + size) {}

std::uint64_t InputGenerator::slot_count() const {
    if (size_ < FIRST_SLOT + SLOT_SIZE) {
        return 0;
    }
    return (size_ - FIRST_SLOT - SLOT_SIZE) / period_ + 1;
}

std::size_t InputGenerator::next(unsigned char* out, std::size_t n) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset_));
    fill_base(out, n);
    overlay_slots(out, n);
    offset_ += n;
    return n;
}

void InputGenerator::fill_base(unsigned char* out, std::size_t n) {
    if (shape_ == Shape::adversarial) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t at = offset_ + i;
            const bool marker_segment = (at / SEGMENT_SIZE) % 2 == 0;
            out[i] =
                marker_segment
                    ? static_cast<unsigned char>(patch_keyword[(at % SEGMENT_SIZE) % MARKER_SIZE])
                    : static_cast<unsigned char>('-');
        }
        return;
    }
    if (shape_ == Shape::near_miss || shape_ == Shape::probes) {
        static constexpr char near_miss[] = {'-', '*', '-', 'P', 'a', 't',
                                             'c', 'h', '-', '*', 'X', '\0'};
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t at = offset_ + i;
            out[i] = shape_ == Shape::near_miss
                         ? static_cast<unsigned char>(near_miss[at % sizeof near_miss])
                         : static_cast<unsigned char>(at % 16 < 8 ? 'P' : '\0');
        }
        return;
    }
    for (std::size_t i = 0; i < n; i += sizeof(std::uint64_t)) {
        const std::uint64_t word = next_random(random_state_);
        std::memcpy(out + i, &word, std::min(sizeof word, n - i));
    }
}

// Writes the part of every complete slot that falls in out[0, n).
void InputGenerator::overlay_slots(unsigned char* out, std::size_t n) const {
    unsigned char slot[SLOT_SIZE] = {};
    std::memcpy(slot, patch_keyword, KEYWORD_SIZE);
    std::memcpy(slot + KEYWORD_SIZE, KEY_BYTES, sizeof KEY_BYTES);
    if (patched_) {
        std::memcpy(slot + KEY_FIELD_SIZE, PATCH_PATH.data(), PATCH_PATH.size());
    }

    const std::uint64_t period = period_;
    const std::uint64_t begin = offset_;
    const std::uint64_t end = offset_ + n;
    // The first slot that may reach into [begin, end).
    std::uint64_t k =
        begin < FIRST_SLOT + SLOT_SIZE ? 0 : (begin - FIRST_SLOT - SLOT_SIZE) / period;
    for (; k < slot_count(); ++k) {
        const std::uint64_t at = FIRST_SLOT + k * period;
        if (at >= end) {
            break;
        }
        const std::uint64_t from = std::max(at, begin);
        const std::uint64_t to = std::min(at + SLOT_SIZE, end);
        if (from < to) {
            std::memcpy(out + (from - begin), slot + (from - at),
                        static_cast<std::size_t>(to - from));
        }
    }
}

} // namespace bench

// Benchmark inputs, made on the fly so that nothing large is kept in the
// repository. The same shapes feed the whole-program benchmark (written to a
// file) and the filter micro-benchmark (kept in memory).
#ifndef SLOTPATCH_BENCH_INPUTS_H
#define SLOTPATCH_BENCH_INPUTS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bench {

enum class Shape {
    random,      // random bytes, a slot every 32 MiB: the usual executable
    adversarial, // "-*-Patch-*-" without its NUL and runs of '-', a slot every 32 MiB
    dense,       // random bytes, a slot every 300 bytes
    near_miss,   // "-*-Patch-*X" and a NUL, repeated: both probes pass every 12 bytes
    probes,      // 'P' x 8 then NUL x 8, repeated: both probes pass at half the positions
};

inline constexpr Shape ALL_SHAPES[] = {Shape::random, Shape::adversarial, Shape::dense,
                                       Shape::near_miss, Shape::probes};

std::string_view shape_name(Shape shape);

// The path every benchmark writes into the slots; it fits their path field.
inline constexpr std::string_view PATCH_PATH = "/opt/example/defs/bench.defs";

// Produces one input of `size` bytes in consecutive pieces.
class InputGenerator {
public:
    // `patched`: the bytes a correct run leaves, PATCH_PATH in every slot.
    // `slot_period`: bytes from one slot to the next; 0 for the shape's own.
    InputGenerator(Shape shape, std::uint64_t size, bool patched = false,
                   std::uint64_t slot_period = 0);

    // Fills `out` with the next `n` bytes (fewer at the end); returns how many.
    std::size_t next(unsigned char* out, std::size_t n);

    // Slots the whole input holds, as a correct filter announces them.
    std::uint64_t slot_count() const;

private:
    void fill_base(unsigned char* out, std::size_t n);
    void overlay_slots(unsigned char* out, std::size_t n) const;

    Shape shape_;
    std::uint64_t size_;
    bool patched_;
    std::uint64_t period_;
    std::uint64_t offset_ = 0;
    std::uint64_t random_state_;
};

} // namespace bench

#endif

// make_input SHAPE MIB FILE [SLOTS] [--patched]
//
// Writes a benchmark input of MIB MiB to FILE and prints how many slots it
// holds. SHAPE is random (a slot every 32 MiB), adversarial (runs of the
// marker without its NUL and of '-', a slot every 32 MiB) or dense (a slot
// every 300 bytes); SLOTS spreads that many slots evenly instead. With
// --patched, FILE gets what a correct run makes of that input.
#include "bench_inputs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool patched = false;
    if (!args.empty() && args.back() == "--patched") {
        patched = true;
        args.pop_back();
    }
    if (args.size() != 3 && args.size() != 4) {
        std::fputs("usage: make_input random|adversarial|dense MIB FILE [SLOTS] [--patched]\n",
                   stderr);
        return 2;
    }
    bench::Shape shape {};
    bool known = false;
    for (const bench::Shape candidate : bench::ALL_SHAPES) {
        if (bench::shape_name(candidate) == args[0]) {
            shape = candidate;
            known = true;
        }
    }
    const std::uint64_t size = std::strtoull(args[1].c_str(), nullptr, 10) * 1024 * 1024;
    const std::uint64_t slots = args.size() == 4 ? std::strtoull(args[3].c_str(), nullptr, 10) : 0;
    if (!known || size == 0 || (args.size() == 4 && slots == 0)) {
        std::fputs("make_input: unknown shape, or no size or slot count\n", stderr);
        return 2;
    }
    bench::InputGenerator generator(shape, size, patched, slots != 0 ? size / slots : 0);
    std::FILE* file = std::fopen(args[2].c_str(), "wb");
    if (file == nullptr) {
        std::perror(args[2].c_str());
        return 1;
    }
    std::vector<unsigned char> block(1024 * 1024);
    std::size_t got;
    while ((got = generator.next(block.data(), block.size())) > 0) {
        if (std::fwrite(block.data(), 1, got, file) != got) {
            std::perror(args[2].c_str());
            return 1;
        }
    }
    if (std::fclose(file) != 0) {
        std::perror(args[2].c_str());
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(generator.slot_count()));
    return 0;
}

// The filter alone, on in-memory streams: no files, no process start, so
// that changes to the search and to the block size show in the figures.
// Inputs of the whole-program benchmark's shapes, 16 MiB each.
#include "bench_inputs.h"
#include "slot_patch.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr std::int64_t INPUT_BYTES = 16 * 1024 * 1024;
constexpr auto INPUT_SIZE = static_cast<std::size_t>(INPUT_BYTES);

struct Input {
    std::vector<unsigned char> bytes;
    std::uint64_t slots = 0;
};

const Input& input_for(bench::Shape shape) {
    static std::map<bench::Shape, Input> inputs;
    Input& input = inputs[shape];
    if (input.bytes.empty()) {
        bench::InputGenerator generator(shape, INPUT_SIZE);
        input.bytes.resize(INPUT_SIZE);
        generator.next(input.bytes.data(), input.bytes.size());
        input.slots = generator.slot_count();
    }
    return input;
}

bench::Shape shape_arg(const benchmark::State& state) {
    return bench::ALL_SHAPES[state.range(0)];
}

// patch_stream from one memory stream to another, at the block size given.
void patch_stream_in_memory(benchmark::State& state) {
    const Input& input = input_for(shape_arg(state));
    const auto read_step = static_cast<std::size_t>(state.range(1));
    std::vector<unsigned char> output(INPUT_SIZE + 1); // room for the NUL fmemopen adds
    std::FILE* notices = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        std::FILE* in = fmemopen(const_cast<unsigned char*>(input.bytes.data()), INPUT_SIZE, "rb");
        std::FILE* out = fmemopen(output.data(), output.size(), "wb");
        const PatchResult result = patch_stream(in, out, bench::PATCH_PATH, notices, read_step);
        std::fclose(in);
        std::fclose(out);
        if (result.status != PatchStatus::ok || result.slots != input.slots) {
            state.SkipWithError("wrong result");
            break;
        }
    }
    std::fclose(notices);
    state.SetBytesProcessed(state.iterations() * INPUT_BYTES);
    state.SetLabel(std::string(bench::shape_name(shape_arg(state))));
}

// The search alone over the whole buffer, every keyword counted.
void find_keyword_in_buffer(benchmark::State& state) {
    const Input& input = input_for(shape_arg(state));
    for (auto _ : state) {
        std::uint64_t found = 0;
        std::size_t at = 0;
        while ((at = find_keyword(input.bytes.data(), at, INPUT_SIZE)) != INPUT_SIZE) {
            ++found;
            ++at;
        }
        benchmark::DoNotOptimize(found);
        if (found != input.slots) {
            state.SkipWithError("wrong keyword count");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * INPUT_BYTES);
    state.SetLabel(std::string(bench::shape_name(shape_arg(state))));
}

constexpr std::int64_t SHAPES = std::size(bench::ALL_SHAPES);

BENCHMARK(find_keyword_in_buffer)->ArgName("shape")->DenseRange(0, SHAPES - 1);
BENCHMARK(patch_stream_in_memory)
    ->ArgNames({"shape", "block"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, SHAPES - 1, 1),
                   benchmark::CreateRange(16 * 1024, 1024 * 1024, 2)});

} // namespace

BENCHMARK_MAIN();

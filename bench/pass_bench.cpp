// pass_bench INPUT WORK_DIR [ROUNDS]
//
// The pass on its own, inside one process, on a real file: what the pass
// costs beside a plain read, a plain copy and a plain write of as many
// bytes, and what the scan in chunks costs by 1, 2, 4, 8 threads and one per
// usable core. Built for both systems; on Windows it is the benchmark that
// runs under Wine, where the whole-program script cannot (no hyperfine, no
// Windows shell there).
//
// Each round runs every row once, in turn, so that a slow moment falls on
// all of them alike; the figures are each row's median. The copy and the
// pass write into WORK_DIR, and their files go again after each run.
#include "chunk_scan.h"
#include "chunked_pass.h"
#include "file_pass.h"
#include "platform/cores.h"
#include "platform/file.h"
#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t STEP = 1024 * 1024;
constexpr const char* DEFS = "C:\\ProgramData\\bench\\defs";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "pass_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

platform::File open_input(const std::string& name) {
    platform::File file = platform::open_for_reading(name);
    if (!file.is_open()) {
        fail(name);
    }
    return file;
}

platform::File create_output(const std::string& name) {
    std::error_code ignored;
    fs::remove(fs::u8path(name), ignored);
    platform::File file = platform::create_exclusive(name);
    if (!file.is_open()) {
        fail(name);
    }
    return file;
}

platform::FileInfo info_of(const platform::File& in, const std::string& name) {
    platform::FileInfo info;
    if (!platform::file_info(in, info)) {
        fail(name);
    }
    return info;
}

// The input read once, front to back, by one thread, and written at the
// same offsets into `out` where it is open.
void read_through(const std::string& input, const platform::File& out, const std::string& output) {
    const platform::File in = open_input(input);
    std::vector<unsigned char> buffer(STEP);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t got = 0;
        if (!platform::read_at(in, offset, buffer.data(), buffer.size(), got)) {
            fail(input);
        }
        if (got == 0) {
            return;
        }
        if (out.is_open() && !platform::write_at(out, offset, buffer.data(), got)) {
            fail(output);
        }
        offset += got;
    }
}

void read_pass(const std::string& input, const std::string&) {
    read_through(input, platform::File(), "");
}

// The input read and written into a new file, as cat does.
void copy(const std::string& input, const std::string& output) {
    read_through(input, create_output(output), output);
}

// As many bytes as the input holds written into a new file from one
// buffer, nothing read: the least a pass costs where it writes every byte.
void write_only(const std::string& input, const std::string& output) {
    const platform::FileInfo info = info_of(open_input(input), input);
    const platform::File out = create_output(output);
    const std::vector<unsigned char> buffer(STEP, 0x5A);
    for (std::uint64_t offset = 0; offset < info.size; offset += STEP) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(STEP, info.size - offset));
        if (!platform::write_at(out, offset, buffer.data(), size)) {
            fail(output);
        }
    }
}

// The tool's pass into a new file: as a run makes it, or streamed, with
// every byte written from the windows (as where the system copies nothing).
std::function<void(const std::string&, const std::string&)> pass(bool share_or_copy) {
    return [share_or_copy](const std::string& input, const std::string& output) {
        const platform::File in = open_input(input);
        const platform::File out = create_output(output);
        const platform::FileInfo info = info_of(in, input);
        std::FILE* const notices = std::tmpfile();
        if (notices == nullptr) {
            fail("a notices file");
        }
        const PatchResult result =
            patch_file(in, out, info.size, info.allocation_unit, DEFS, notices, share_or_copy);
        std::fclose(notices);
        if (result.status != PatchStatus::ok) {
            errno = result.error_number;
            fail(input + ": the pass");
        }
    };
}

class CountingSink : public ChunkSink {
public:
    SinkResult slot_found(std::uint64_t) override {
        return SinkResult::go_on;
    }
    SinkResult path_at(std::uint64_t) override {
        return SinkResult::go_on;
    }
};

// The scan in chunks alone, by `threads` threads, writing nothing.
std::function<void(const std::string&, const std::string&)> scan_by(unsigned threads) {
    return [threads](const std::string& input, const std::string&) {
        const platform::File in = open_input(input);
        const FileChunkSource source(in);
        CountingSink sink;
        const ChunkScanResult scan =
            scan_in_chunks(source, info_of(in, input).size, DEFS, sink, {threads});
        if (scan.result.status != PatchStatus::ok) {
            errno = scan.result.error_number;
            fail(input + ": the scan");
        }
    };
}

struct Row {
    std::string name;
    std::function<void(const std::string&, const std::string&)> run;
    std::vector<double> milliseconds;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: pass_bench INPUT WORK_DIR [ROUNDS]\n", stderr);
        return 2;
    }
    const std::string input = argv[1];
    const std::string output = std::string(argv[2]) + "/pass_bench.out";
    const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 11;
    const unsigned cores = platform::usable_cores();

    std::vector<Row> rows;
    rows.push_back({"read pass (one thread)", read_pass, {}});
    rows.push_back({"copy (read and write)", copy, {}});
    rows.push_back({"write only (nothing read)", write_only, {}});
    rows.push_back({"the pass", pass(true), {}});
    rows.push_back({"the pass, streamed", pass(false), {}});
    // The curve of the scan by threads: 1, 2, 4, 8, and every usable core.
    for (unsigned threads = 1; threads <= cores; threads = threads < 8 ? threads * 2 : cores) {
        rows.push_back(
            {"scan in chunks, " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s"),
             scan_by(threads),
             {}});
        if (threads == cores) {
            break;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (Row& row : rows) {
            const auto start = std::chrono::steady_clock::now();
            row.run(input, output);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            row.milliseconds.push_back(took.count());
            std::error_code ignored;
            fs::remove(fs::u8path(output), ignored);
        }
    }
    const double read_ms = median(rows[0].milliseconds);
    const double copy_ms = median(rows[1].milliseconds);
    std::printf("%s, %d rounds, %u usable cores\n", input.c_str(), rounds,
                platform::usable_cores());
    std::printf("%-28s %10s %10s %10s\n", "row", "median ms", "/ read", "/ copy");
    for (const Row& row : rows) {
        const double ms = median(row.milliseconds);
        std::printf("%-28s %10.1f %9.2fx %9.2fx\n", row.name.c_str(), ms, ms / read_ms,
                    ms / copy_ms);
    }
    return 0;
}

// tool_bench SLOTPATCH BYTEWISE_FILTER PEAK_MEMORY [--sizes MIB,...] [--runs N]
//
// Times the whole slotpatch program against `cat in > out` and against the
// byte-at-a-time filter, measures slotpatch's peak memory through the
// PEAK_MEMORY launcher, on inputs it makes in a temporary directory (on
// /dev/shm when there is one, so that the disk does not set the pace) and
// removes afterwards. Prints fixed-width tables on standard output and
// progress on standard error. Exits non-zero only when a run fails or an
// output is wrong; figures that miss a target are reported, not fatal.
#include "bench_files.h"
#include "bench_inputs.h"
#include "timed_child.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench::check_notices;
using bench::File;
using bench::median;
using bench::open_file;
using bench::Shape;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

struct Options {
    std::string slotpatch;
    std::string bytewise;
    std::string peak_memory;
    std::vector<std::uint64_t> sizes_mib {1, 64, 512};
    int runs = 0; // 0: by size, more runs where one run is short
};

int runs_for(const Options& options, std::uint64_t size_mib) {
    if (options.runs > 0) {
        return options.runs;
    }
    return size_mib <= 1 ? 21 : size_mib <= 64 ? 9 : 7;
}

struct Figures {
    Shape shape = Shape::random;
    std::uint64_t size_mib = 0;
    double cat = 0, slotpatch = 0, bytewise = 0; // median seconds
    long slotpatch_peak_kib = 0;                 // through the peak_memory launcher
    int runs = 0;
};

// On /dev/shm when there is one, so that the disk does not set the pace.
fs::path input_base() {
    const fs::path shm = "/dev/shm";
    return fs::is_directory(shm) && access(shm.c_str(), W_OK) == 0 ? shm
                                                                   : fs::temp_directory_path();
}

// Where one input lives during its runs. slotpatch keeps the input under the
// backup name and writes its output under the target name; renaming the
// backup back gives the next run the same input without copying it.
struct Paths {
    fs::path input, output, notices, peak_report, target, target_backup;
    explicit Paths(const fs::path& dir)
        : input(dir / "input"), output(dir / "output"), notices(dir / "notices"),
          peak_report(dir / "peak-kib"), target(dir / "work" / "target"),
          target_backup(dir / "work" / "target.bak") {
        fs::create_directories(target.parent_path());
    }
};

long read_peak_kib(const fs::path& report) {
    File file = open_file(report, "r");
    long kib = 0;
    if (std::fscanf(file.get(), "%ld", &kib) != 1) {
        throw std::runtime_error(report.string() + ": no figure");
    }
    return kib;
}

class Runner {
public:
    Runner(const Options& options, const Paths& paths) : options_(options), paths_(paths) {}

    bench::ChildRun cat() {
        fs::remove(paths_.output);
        return checked(bench::run_timed({"cat", paths_.input.string()}, paths_.output.string()),
                       "cat");
    }

    // Leaves slotpatch's output under paths_.target; restore() puts the input back.
    bench::ChildRun slotpatch() {
        fs::rename(paths_.input, paths_.target);
        return checked(bench::run_timed({options_.slotpatch, paths_.target.string(),
                                         std::string(bench::PATCH_PATH)},
                                        paths_.notices.string()),
                       "slotpatch");
    }
    // An untimed run through the launcher; returns the peak in KiB.
    long slotpatch_peak_kib() {
        fs::rename(paths_.input, paths_.target);
        checked(
            bench::run_timed({options_.peak_memory, paths_.peak_report.string(), options_.slotpatch,
                              paths_.target.string(), std::string(bench::PATCH_PATH)},
                             paths_.notices.string()),
            "slotpatch through peak_memory");
        restore();
        return read_peak_kib(paths_.peak_report);
    }

    // A completed run leaves the input, the same file, under the backup name
    // and its output under the target name, and nothing else: work files it
    // left beside them would pile up over the runs.
    void restore() {
        fs::rename(paths_.target_backup, paths_.input);
        fs::remove(paths_.target);
        if (!fs::is_empty(paths_.target.parent_path())) {
            throw std::runtime_error("slotpatch left files beside its target");
        }
    }

    bench::ChildRun bytewise() {
        fs::remove(paths_.output);
        return checked(bench::run_timed({options_.bytewise, paths_.input.string(),
                                         paths_.output.string(), std::string(bench::PATCH_PATH)},
                                        paths_.notices.string()),
                       "byte-at-a-time filter");
    }

private:
    static bench::ChildRun checked(const bench::ChildRun& run, const std::string& who) {
        if (!run.succeeded) {
            throw std::runtime_error(who + " failed");
        }
        return run;
    }

    const Options& options_;
    const Paths& paths_;
};

// One untimed pass of each filter: both outputs must be the same, of the
// input's length, with one notice per slot. Warms the caches on the way.
void check_outputs(Runner& runner, const Paths& paths, const bench::InputGenerator& generator,
                   std::uint64_t size) {
    runner.bytewise();
    check_notices(paths.notices, generator.slot_count(), "byte-at-a-time filter");
    runner.slotpatch();
    check_notices(paths.notices, generator.slot_count(), "slotpatch");
    if (fs::file_size(paths.target) != size || !bench::same_content(paths.target, paths.output)) {
        throw std::runtime_error("slotpatch and the byte-at-a-time filter disagree");
    }
    runner.restore();
    runner.cat();
}

Figures measure(const Options& options, const fs::path& dir, Shape shape, std::uint64_t size_mib) {
    const std::uint64_t size = size_mib * MIB;
    const Paths paths(dir);
    const std::string label =
        std::string(bench::shape_name(shape)) + " " + std::to_string(size_mib) + " MiB";
    std::fprintf(stderr, "%s: making the input\n", label.c_str());
    bench::make_input(shape, size, paths.input);
    const bench::InputGenerator generator(shape, size);
    Runner runner(options, paths);
    std::fprintf(stderr, "%s: checking both filters' outputs\n", label.c_str());
    check_outputs(runner, paths, generator, size);
    const long peak_kib = runner.slotpatch_peak_kib();

    const int runs = runs_for(options, size_mib);
    std::fprintf(stderr, "%s: %d timed runs of each\n", label.c_str(), runs);
    Figures figures {shape, size_mib};
    figures.slotpatch_peak_kib = peak_kib;
    figures.runs = runs;
    std::vector<double> cat, slotpatch, bytewise;
    for (int run = 0; run < runs; ++run) {
        // Each tool goes first in turn, so that none always follows the same one.
        for (int turn = 0; turn < 3; ++turn) {
            switch ((run + turn) % 3) {
            case 0:
                cat.push_back(runner.cat().seconds);
                break;
            case 1:
                slotpatch.push_back(runner.slotpatch().seconds);
                runner.restore();
                break;
            default:
                bytewise.push_back(runner.bytewise().seconds);
                break;
            }
        }
    }
    figures.cat = median(cat);
    figures.slotpatch = median(slotpatch);
    figures.bytewise = median(bytewise);
    fs::remove(paths.input);
    fs::remove(paths.output);
    return figures;
}

void print_tables(const std::vector<Figures>& all, const fs::path& dir, long floor_kib) {
    std::printf("\nWhole runs: median wall time in ms over the runs, files in %s\n",
                dir.parent_path().c_str());
    std::printf("%-12s %8s %4s %9s %10s %10s %7s %6s %9s %9s\n", "input", "size", "runs", "cat",
                "slotpatch", "bytewise", "sp/cat", "bw/sp", "sp MiB/s", "sp RSS");
    for (const Figures& f : all) {
        std::printf("%-12s %4llu MiB %4d %9.2f %10.2f %10.2f %6.2fx %5.1fx %9.0f %5.1f MiB\n",
                    std::string(bench::shape_name(f.shape)).c_str(),
                    static_cast<unsigned long long>(f.size_mib), f.runs, f.cat * 1e3,
                    f.slotpatch * 1e3, f.bytewise * 1e3, f.slotpatch / f.cat,
                    f.bytewise / f.slotpatch, static_cast<double>(f.size_mib) / f.slotpatch,
                    static_cast<double>(f.slotpatch_peak_kib) / 1024.0);
    }
    std::printf("cat: `cat in > out`; bytewise: one getc/putc per byte; sp/cat and bw/sp: ratios\n"
                "of the medians; sp RSS: slotpatch's peak resident memory (the launcher that\n"
                "measures it accounts for %.1f MiB running `true`)\n",
                static_cast<double>(floor_kib) / 1024.0);

    std::printf("\nslotpatch time per MiB (ms): flat across sizes when the cost grows linearly\n");
    std::printf("%-12s", "input");
    std::vector<std::uint64_t> sizes;
    for (const Figures& f : all) {
        if (std::find(sizes.begin(), sizes.end(), f.size_mib) == sizes.end()) {
            sizes.push_back(f.size_mib);
            std::printf(" %7llu MiB", static_cast<unsigned long long>(f.size_mib));
        }
    }
    std::printf("\n");
    for (const Shape shape : bench::ALL_SHAPES) {
        std::printf("%-12s", std::string(bench::shape_name(shape)).c_str());
        for (const Figures& f : all) {
            if (f.shape == shape) {
                std::printf(" %11.3f", f.slotpatch * 1e3 / static_cast<double>(f.size_mib));
            }
        }
        std::printf("\n");
    }
}

// The targets, judged on the largest inputs measured; RSS on every input.
void print_targets(const std::vector<Figures>& all) {
    std::uint64_t largest = 0;
    long peak_kib = 0;
    for (const Figures& f : all) {
        largest = std::max(largest, f.size_mib);
        peak_kib = std::max(peak_kib, f.slotpatch_peak_kib);
    }
    std::printf("\nTargets (%llu MiB inputs; peak RSS over all inputs)\n",
                static_cast<unsigned long long>(largest));
    const auto line = [](const std::string& what, double figure, const char* limit, bool met) {
        std::printf("  %-40s %7.2f   %-8s %s\n", what.c_str(), figure, limit,
                    met ? "met" : "MISSED");
    };
    for (const Figures& f : all) {
        if (f.size_mib != largest) {
            continue;
        }
        const double limit = f.shape == Shape::random        ? 1.5
                             : f.shape == Shape::adversarial ? 2.5
                                                             : 3.0;
        const char* const limit_text = f.shape == Shape::random        ? "<= 1.5x"
                                       : f.shape == Shape::adversarial ? "<= 2.5x"
                                                                       : "<= 3x";
        const std::string name(bench::shape_name(f.shape));
        line(name + ": slotpatch / cat", f.slotpatch / f.cat, limit_text,
             f.slotpatch / f.cat <= limit);
        line(name + ": byte-at-a-time / slotpatch", f.bytewise / f.slotpatch, ">= 5x",
             f.bytewise / f.slotpatch >= 5.0);
    }
    const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
    line("slotpatch peak RSS (MiB)", peak_mib, "<= 8", peak_mib <= 8.0);
}

Options parse(int argc, char** argv) {
    if (argc < 4) {
        throw std::invalid_argument("usage: tool_bench SLOTPATCH BYTEWISE_FILTER PEAK_MEMORY "
                                    "[--sizes MIB,...] [--runs N]");
    }
    Options options;
    options.slotpatch = fs::absolute(argv[1]).string();
    options.bytewise = fs::absolute(argv[2]).string();
    options.peak_memory = fs::absolute(argv[3]).string();
    for (int i = 4; i < argc; i += 2) {
        if (i + 1 == argc) {
            throw std::invalid_argument(std::string("no value after ") + argv[i]);
        }
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--runs") {
            options.runs = std::max(1, std::atoi(value.c_str()));
        } else if (option == "--sizes") {
            options.sizes_mib.clear();
            for (std::size_t at = 0; at < value.size();) {
                std::size_t end = value.find(',', at);
                end = end == std::string::npos ? value.size() : end;
                options.sizes_mib.push_back(std::stoull(value.substr(at, end - at)));
                at = end + 1;
            }
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        bench::install_interrupt_handlers();
        const bench::TempDir dir(input_base(), "slotpatch-bench");
        std::fprintf(stderr, "inputs in %s\n", dir.path().c_str());
        const fs::path floor_report = dir.path() / "floor-kib";
        if (!bench::run_timed({options.peak_memory, floor_report.string(), "true"}, "/dev/null")
                 .succeeded) {
            throw std::runtime_error("peak_memory true failed");
        }
        const long floor_kib = read_peak_kib(floor_report);
        std::vector<Figures> all;
        for (const Shape shape : bench::ALL_SHAPES) {
            for (const std::uint64_t size_mib : options.sizes_mib) {
                all.push_back(measure(options, dir.path(), shape, size_mib));
            }
        }
        print_tables(all, dir.path(), floor_kib);
        print_targets(all);
        return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tool_bench: %s\n", error.what());
        return EXIT_FAILURE;
    }
}

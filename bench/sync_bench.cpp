// sync_bench SLOTPATCH WORK_DIR [--sizes MIB,...] [--runs N]
//
// What it costs that a completed run survives a power loss. slotpatch syncs
// the new file and its directory before it returns; this times it on a file
// system on a real disk against `cat in > out`, which leaves the copy in the
// page cache for the kernel to write back later, and against
// `cat in > out && sync out` (coreutils `sync FILE` fsyncs it), the same copy
// made durable.
//
// As root the files lie on an ext4 file system of the bench's own: a loop
// image on WORK_DIR's disk, an unnamed file there, mounted in a mount
// namespace of the bench's own, so that nothing stays behind however the
// bench ends; with direct I/O where the loop driver offers it, so that
// writes go to the disk rather than into the page cache of the image file.
// Otherwise the files lie in WORK_DIR itself. Random inputs with a few
// slots; each input is in the page cache when a run starts, and each run
// starts with nothing left to write back. Prints a table on standard
// output, progress on standard error.
#include "bench_files.h"
#include "bench_inputs.h"
#include "timed_child.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

struct Options {
    std::string slotpatch;
    fs::path work_dir;
    std::vector<std::uint64_t> sizes_mib {64, 512};
    int runs = 0; // 0: by size
};

int runs_for(const Options& options, std::uint64_t size_mib) {
    if (options.runs > 0) {
        return options.runs;
    }
    return size_mib <= 64 ? 7 : 5;
}

std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// What write-back and journal commits are still pending on the file system
// holding `place` are done now, outside the timed runs.
void settle(const fs::path& place) {
    const Descriptor fd(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || ::syncfs(fd.fd) != 0) {
        throw std::runtime_error(system_error("syncfs " + place.string()));
    }
}

// The disk that holds `place`, as the kernel names it, and its file system.
std::string where_it_lies(const fs::path& place) {
    struct statfs fs_info {};
    std::string type = "unknown file system";
    if (::statfs(place.c_str(), &fs_info) == 0) {
        switch (static_cast<unsigned long>(fs_info.f_type)) {
        case 0xEF53:
            type = "ext4";
            break;
        case 0x58465342:
            type = "xfs";
            break;
        case 0x9123683E:
            type = "btrfs";
            break;
        case 0x01021994:
            type = "tmpfs";
            break;
        case 0x794C7630:
            type = "overlayfs";
            break;
        default:
            break;
        }
    }
    struct stat st {};
    if (::stat(place.c_str(), &st) != 0) {
        return type;
    }
    const std::string device =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ifstream uevent("/sys/dev/block/" + device + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line.rfind("DEVNAME=", 0) == 0) {
            return type + " on /dev/" + line.substr(8);
        }
    }
    return type + " on device " + device;
}

// Attaches the open file `backing` to a free loop device that detaches
// itself once nothing uses it any more; direct I/O when `direct`. Another
// process may take the device offered as free first: then the next.
int attach_loop(int backing, bool direct, std::string& device) {
    const Descriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.fd < 0) {
        throw std::runtime_error(system_error("/dev/loop-control"));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int number = ::ioctl(control.fd, LOOP_CTL_GET_FREE);
        if (number < 0) {
            throw std::runtime_error(system_error("LOOP_CTL_GET_FREE"));
        }
        device = "/dev/loop" + std::to_string(number);
        const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(system_error(device));
        }
        loop_config config {};
        config.fd = static_cast<unsigned>(backing);
        config.block_size = direct ? 4096 : 0;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (direct ? LO_FLAGS_DIRECT_IO : 0);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            return fd;
        }
        const int saved = errno;
        ::close(fd);
        if (saved != EBUSY) {
            errno = saved;
            throw std::runtime_error(system_error("attach a loop device"));
        }
    }
    throw std::runtime_error("no free loop device");
}

// The place the files lie in: an ext4 loop image mounted on a directory of
// the bench's own in WORK_DIR (as root), or that directory itself.
class DiskPlace {
public:
    DiskPlace(const fs::path& work_dir, std::uint64_t image_size) : dir_(work_dir, "sync-bench") {
        if (::geteuid() != 0) {
            description_ = dir_.path().string() + ", " + where_it_lies(dir_.path()) +
                           " (not root: no image of its own)";
            return;
        }
        try {
            mount_image(work_dir, image_size);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "no ext4 loop image (%s): files in %s\n", error.what(),
                         dir_.path().c_str());
            description_ = dir_.path().string() + ", " + where_it_lies(dir_.path());
        }
    }
    ~DiskPlace() {
        if (mounted_ && ::umount2(dir_.path().c_str(), 0) != 0) {
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    DiskPlace(const DiskPlace&) = delete;
    DiskPlace& operator=(const DiskPlace&) = delete;

    const fs::path& path() const {
        return dir_.path();
    }
    const std::string& description() const {
        return description_;
    }

private:
    void mount_image(const fs::path& work_dir, std::uint64_t image_size) {
        // The mount lives in this process's own namespace and dies with it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            throw std::runtime_error(system_error("private mount namespace"));
        }
        // Unnamed as soon as made: the loop device holds the only reference,
        // and the space returns to the disk when it detaches.
        std::string name = (work_dir / "sync-bench-image-XXXXXX").string();
        const Descriptor image(::mkstemp(name.data()));
        if (image.fd < 0) {
            throw std::runtime_error(system_error(name));
        }
        ::unlink(name.c_str());
        if (::ftruncate(image.fd, static_cast<off_t>(image_size)) != 0) {
            throw std::runtime_error(system_error("truncate the image"));
        }
        std::string device;
        int loop_fd = -1;
        std::string io = "direct I/O";
        try {
            loop_fd = attach_loop(image.fd, true, device);
        } catch (const std::exception&) {
            loop_fd = attach_loop(image.fd, false, device);
        }
        const Descriptor loop(loop_fd);
        loop_info64 info {};
        if (::ioctl(loop.fd, LOOP_GET_STATUS64, &info) != 0 ||
            (info.lo_flags & LO_FLAGS_DIRECT_IO) == 0) {
            io = "buffered I/O";
        }
        std::fprintf(stderr, "making an ext4 file system on %s\n", device.c_str());
        // Inode tables and journal written now, not by a kernel thread
        // during the timed runs.
        const bench::ChildRun mkfs =
            bench::run_timed({"mkfs.ext4", "-q", "-F", "-E",
                              "nodiscard,lazy_itable_init=0,lazy_journal_init=0", device},
                             "/dev/null");
        if (!mkfs.succeeded) {
            throw std::runtime_error("mkfs.ext4 failed");
        }
        if (::mount(device.c_str(), dir_.path().c_str(), "ext4", 0, nullptr) != 0) {
            throw std::runtime_error(system_error("mount " + device));
        }
        mounted_ = true;
        description_ = "ext4 on a " + std::to_string(image_size / MIB) + " MiB loop image (" + io +
                       ") in " + work_dir.string() + ", " + where_it_lies(work_dir);
    }

    bench::TempDir dir_;
    bool mounted_ = false;
    std::string description_;
};

struct Figures {
    std::uint64_t size_mib = 0;
    std::uint64_t slots = 0;
    int runs = 0;
    double cat = 0, cat_sync = 0, sync_alone = 0, slotpatch = 0; // median seconds
};

// Where one input lives during its runs; as in tool_bench, slotpatch keeps
// the input under the backup name, and renaming it back gives the next run
// the same input.
struct Paths {
    fs::path input, output, notices, target, target_backup;
    explicit Paths(const fs::path& dir)
        : input(dir / "input"), output(dir / "output"), notices(dir / "notices"),
          target(dir / "work" / "target"), target_backup(dir / "work" / "target.bak") {
        fs::create_directories(target.parent_path());
    }
};

class Runner {
public:
    Runner(const Options& options, const Paths& paths, const fs::path& place)
        : options_(options), paths_(paths), place_(place) {}

    double cat() {
        prepare();
        const double seconds = checked(run_cat(), "cat");
        fs::remove(paths_.output);
        return seconds;
    }

    // `cat in > out && sync out`: both children's times; `sync` alone too.
    double cat_sync(double& sync_alone) {
        prepare();
        const double copy = checked(run_cat(), "cat");
        sync_alone =
            checked(bench::run_timed({"sync", paths_.output.string()}, "/dev/null"), "sync FILE");
        fs::remove(paths_.output);
        return copy + sync_alone;
    }

    double slotpatch() {
        prepare();
        fs::rename(paths_.input, paths_.target);
        const double seconds = checked(bench::run_timed({options_.slotpatch, paths_.target.string(),
                                                         std::string(bench::PATCH_PATH)},
                                                        paths_.notices.string()),
                                       "slotpatch");
        restore();
        return seconds;
    }

    // One untimed run of slotpatch: its notices, its output's size, the input
    // kept whole under the backup name.
    void check(std::uint64_t size, std::uint64_t slots) {
        prepare();
        fs::rename(paths_.input, paths_.target);
        checked(bench::run_timed(
                    {options_.slotpatch, paths_.target.string(), std::string(bench::PATCH_PATH)},
                    paths_.notices.string()),
                "slotpatch");
        bench::check_notices(paths_.notices, slots, "slotpatch");
        if (fs::file_size(paths_.target) != size || fs::file_size(paths_.target_backup) != size) {
            throw std::runtime_error("slotpatch: wrong output or backup size");
        }
        restore();
    }

private:
    bench::ChildRun run_cat() {
        return bench::run_timed({"cat", paths_.input.string()}, paths_.output.string());
    }

    // Each run starts with nothing of the others left to write back.
    void prepare() {
        fs::remove(paths_.output);
        settle(place_);
    }

    void restore() {
        fs::rename(paths_.target_backup, paths_.input);
        fs::remove(paths_.target);
        if (!fs::is_empty(paths_.target.parent_path())) {
            throw std::runtime_error("slotpatch left files beside its target");
        }
    }

    static double checked(const bench::ChildRun& run, const std::string& who) {
        if (!run.succeeded) {
            throw std::runtime_error(who + " failed");
        }
        return run.seconds;
    }

    const Options& options_;
    const Paths& paths_;
    fs::path place_;
};

Figures measure(const Options& options, const fs::path& place, std::uint64_t size_mib) {
    const std::uint64_t size = size_mib * MIB;
    const Paths paths(place);
    const std::string label = "random " + std::to_string(size_mib) + " MiB on disk";
    std::fprintf(stderr, "%s: making the input\n", label.c_str());
    bench::make_input(bench::Shape::random, size, paths.input);
    const bench::InputGenerator generator(bench::Shape::random, size);
    Runner runner(options, paths, place);
    runner.check(size, generator.slot_count());

    Figures figures {size_mib, generator.slot_count(), runs_for(options, size_mib)};
    std::fprintf(stderr, "%s: %d timed runs of each\n", label.c_str(), figures.runs);
    std::vector<double> cat, cat_sync, sync_alone, slotpatch;
    for (int run = 0; run < figures.runs; ++run) {
        // Each goes first in turn, so that none always follows the same one.
        for (int turn = 0; turn < 3; ++turn) {
            switch ((run + turn) % 3) {
            case 0:
                cat.push_back(runner.cat());
                break;
            case 1: {
                double alone = 0;
                cat_sync.push_back(runner.cat_sync(alone));
                sync_alone.push_back(alone);
                break;
            }
            default:
                slotpatch.push_back(runner.slotpatch());
                break;
            }
        }
    }
    figures.cat = bench::median(cat);
    figures.cat_sync = bench::median(cat_sync);
    figures.sync_alone = bench::median(sync_alone);
    figures.slotpatch = bench::median(slotpatch);
    fs::remove(paths.input);
    return figures;
}

void print_table(const std::vector<Figures>& all, const std::string& where) {
    std::printf("\nSync cost on a disk: median wall time in ms over the runs\n"
                "files on %s\n",
                where.c_str());
    std::printf("%-8s %8s %5s %4s %9s %9s %9s %10s %8s %11s %8s\n", "input", "size", "slots",
                "runs", "cat", "cat+sync", "sync", "slotpatch", "sp/cat", "sp/cat+sync",
                "sp MiB/s");
    for (const Figures& f : all) {
        std::printf("%-8s %4llu MiB %5llu %4d %9.2f %9.2f %9.2f %10.2f %7.2fx %10.2fx %8.0f\n",
                    "random", static_cast<unsigned long long>(f.size_mib),
                    static_cast<unsigned long long>(f.slots), f.runs, f.cat * 1e3, f.cat_sync * 1e3,
                    f.sync_alone * 1e3, f.slotpatch * 1e3, f.slotpatch / f.cat,
                    f.slotpatch / f.cat_sync, static_cast<double>(f.size_mib) / f.slotpatch);
    }
    std::printf("cat: `cat in > out`, the copy left in the page cache; cat+sync: `cat in > out &&\n"
                "sync out`, the two children's times added (sync: `sync out` alone, the cost of\n"
                "making the copy durable); slotpatch syncs its new file and the directory before\n"
                "it returns. The input is in the page cache; every run starts with nothing to\n"
                "write back.\n");
}

Options parse(int argc, char** argv) {
    if (argc < 3) {
        throw std::invalid_argument(
            "usage: sync_bench SLOTPATCH WORK_DIR [--sizes MIB,...] [--runs N]");
    }
    Options options;
    options.slotpatch = fs::absolute(argv[1]).string();
    options.work_dir = fs::absolute(argv[2]);
    for (int i = 3; i < argc; i += 2) {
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
        // Room for an input and one copy of it at a time, and some to spare.
        const std::uint64_t largest =
            *std::max_element(options.sizes_mib.begin(), options.sizes_mib.end());
        const DiskPlace place(options.work_dir, (3 * largest + 256) * MIB);
        std::fprintf(stderr, "files on %s\n", place.description().c_str());
        std::vector<Figures> all;
        for (const std::uint64_t size_mib : options.sizes_mib) {
            all.push_back(measure(options, place.path(), size_mib));
        }
        print_table(all, place.description());
        return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sync_bench: %s\n", error.what());
        return EXIT_FAILURE;
    }
}

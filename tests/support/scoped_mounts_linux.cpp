#include "scoped_mounts.h"

#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

std::string failed(const std::string& what) {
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

// Attaches `image` to a free loop device that detaches itself when its last
// user lets go of it (LO_FLAGS_AUTOCLEAR): the mount made on it, or the
// descriptor returned here if no mount is made. Another process may take
// the device offered as free before us; then the next one is tried.
std::string attach_loop(const std::filesystem::path& image, int& device_fd,
                        std::string& device_name) {
    const Descriptor backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (backing.fd < 0) {
        return failed(image.string());
    }
    const Descriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.fd < 0) {
        return failed("/dev/loop-control");
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int number = ::ioctl(control.fd, LOOP_CTL_GET_FREE);
        if (number < 0) {
            return failed("LOOP_CTL_GET_FREE");
        }
        device_name = "/dev/loop" + std::to_string(number);
        const int fd = ::open(device_name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return failed(device_name);
        }
        loop_config config {};
        config.fd = static_cast<unsigned>(backing.fd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        int rc = ::ioctl(fd, LOOP_CONFIGURE, &config);
        if (rc != 0 && (errno == EINVAL || errno == ENOTTY)) {
            // Kernels before 5.8: attach, then set the flag.
            rc = ::ioctl(fd, LOOP_SET_FD, backing.fd);
            if (rc == 0 && ::ioctl(fd, LOOP_SET_STATUS64, &config.info) != 0) {
                const int saved = errno;
                ::ioctl(fd, LOOP_CLR_FD, 0);
                errno = saved;
                rc = -1;
            }
        }
        if (rc == 0) {
            device_fd = fd;
            return {};
        }
        const int saved = errno;
        ::close(fd);
        if (saved != EBUSY) {
            errno = saved;
            return failed("attach " + image.string() + " to " + device_name);
        }
    }
    return "no free loop device";
}

std::string mount_image(const std::filesystem::path& image, const std::filesystem::path& where,
                        const std::string& type, const std::string& options) {
    int device_fd = -1;
    std::string device;
    if (std::string why = attach_loop(image, device_fd, device); !why.empty()) {
        return why;
    }
    // The mount holds the device from now on; closing our descriptor leaves
    // it to the mount, or detaches it when the mount failed.
    const Descriptor held(device_fd);
    if (::mount(device.c_str(), where.c_str(), type.c_str(), 0, options.c_str()) != 0) {
        return failed("mount " + device + " on " + where.string() + " as " + type);
    }
    return {};
}

std::string unmount(const std::filesystem::path& where) {
    return ::umount2(where.c_str(), 0) == 0 ? "" : failed("unmount " + where.string());
}

} // namespace

ScopedMounts::ScopedMounts() {
    if (::unshare(CLONE_NEWNS) == 0) {
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
}

ScopedMounts::~ScopedMounts() {
    for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) {
        if (!unmount(at->where).empty()) {
            ::umount2(at->where.c_str(), MNT_DETACH);
        }
        if (!at->image.empty()) {
            std::error_code ignored;
            std::filesystem::remove(at->image, ignored);
        }
    }
}

std::string ScopedMounts::tmpfs(const std::filesystem::path& where, const char* options) {
    return record(where, ::mount("tmpfs", where.c_str(), "tmpfs", 0, options));
}

std::string ScopedMounts::read_only_bind(const std::filesystem::path& where) {
    const std::string why =
        record(where, ::mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr));
    return why.empty() ? make_read_only(where) : why;
}

std::string ScopedMounts::bind(const std::filesystem::path& what,
                               const std::filesystem::path& where) {
    return record(where, ::mount(what.c_str(), where.c_str(), nullptr, MS_BIND, nullptr));
}

std::string ScopedMounts::make_read_only(const std::filesystem::path& where) {
    // A bind remount changes this mount only, whatever file system it shows.
    return ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0
               ? ""
               : std::string("remount read-only: ") + std::strerror(errno);
}

std::string ScopedMounts::loop_image(const std::filesystem::path& where,
                                     const std::filesystem::path& image, std::uint64_t size,
                                     const std::vector<std::string>& mkfs, const char* type,
                                     const char* options) {
    {
        const Descriptor created(
            ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (created.fd < 0) {
            return failed(image.string());
        }
        if (::ftruncate(created.fd, static_cast<off_t>(size)) != 0) {
            const std::string why = failed("truncate " + image.string());
            ::unlink(image.c_str());
            return why;
        }
    }
    std::vector<std::string> command = mkfs;
    command.push_back(image.string());
    std::string why;
    try {
        const RunResult made = run_process(command);
        if (made.status != 0) {
            why = command.front() + " failed (status " + std::to_string(made.status) +
                  "): " + made.err;
        }
    } catch (const std::exception& error) {
        why = error.what();
    }
    if (why.empty()) {
        why = mount_image(image, where, type, options);
    }
    if (!why.empty()) {
        ::unlink(image.c_str());
        return why;
    }
    mounted_.push_back({where, image, type, options});
    return {};
}

std::string ScopedMounts::cycle_mount(const std::filesystem::path& where) {
    for (const Mount& mount : mounted_) {
        if (mount.where == where && !mount.image.empty()) {
            if (std::string why = unmount(where); !why.empty()) {
                return why;
            }
            // A new loop device: the one unmounted detaches on its own, in
            // its own time.
            if (std::string why = mount_image(mount.image, where, mount.type, mount.options);
                !why.empty()) {
                // Nothing is mounted there any more: nothing to undo.
                std::error_code ignored;
                std::filesystem::remove(mount.image, ignored);
                std::erase_if(mounted_, [&](const Mount& m) { return m.where == where; });
                return why;
            }
            return {};
        }
    }
    return where.string() + ": no image mounted there";
}

std::string ScopedMounts::record(const std::filesystem::path& where, int rc) {
    if (rc != 0) {
        return std::strerror(errno);
    }
    mounted_.push_back({where, {}, {}, {}});
    return {};
}

std::string system_program(const std::string& name) {
    std::string directories;
    if (const char* path = std::getenv("PATH")) {
        directories = path;
    }
    directories += ":/usr/sbin:/sbin";
    std::string_view rest = directories;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (directory.empty()) {
            continue;
        }
        const std::string candidate = std::string(directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string mount_xfs_with_reflink(ScopedMounts& mounts, const std::filesystem::path& dir) {
    if (::geteuid() != 0) {
        return "needs root to mount an XFS loop image";
    }
    const std::string mkfs = system_program("mkfs.xfs");
    if (mkfs.empty()) {
        return "needs mkfs.xfs (Debian: xfsprogs)";
    }
    std::filesystem::create_directory(dir / "xfs");
    if (const std::string why = mounts.loop_image(dir / "xfs", dir / "xfs-image", 320 * 1024 * 1024,
                                                  {mkfs, "-q", "-m", "reflink=1"}, "xfs", "nouuid");
        !why.empty()) {
        return "no XFS loop image with reflink: " + why;
    }
    return {};
}

// Mounts made for one test (a small tmpfs, a read-only view of a directory,
// a file system image of its own), undone when the test ends. Linux only;
// they need root, and a test that cannot get them skips with the reason
// returned.
#ifndef SLOTPATCH_TESTS_E2E_SCOPED_MOUNTS_H
#define SLOTPATCH_TESTS_E2E_SCOPED_MOUNTS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The mounts are made in a mount namespace of this process's own where
// possible, so that none can outlive the process even if it dies before its
// teardown; loop devices detach themselves once their file system is gone.
class ScopedMounts {
public:
    ScopedMounts();
    ~ScopedMounts();
    ScopedMounts(const ScopedMounts&) = delete;
    ScopedMounts& operator=(const ScopedMounts&) = delete;

    // Each returns why it failed, or an empty string.
    std::string tmpfs(const std::filesystem::path& where, const char* options);
    std::string read_only_bind(const std::filesystem::path& where);
    // Shows `what` (a file or a directory) at `where`.
    std::string bind(const std::filesystem::path& what, const std::filesystem::path& where);
    // Turns a mount made here read-only, keeping what it holds.
    std::string make_read_only(const std::filesystem::path& where);

    // Creates the sparse file `image` of `size` bytes, formats it with
    // `mkfs` (a program and its options; the image's name is appended) and
    // mounts it at `where` as file system `type` with `options`, through a
    // loop device. The image is removed when the mounts are undone.
    std::string loop_image(const std::filesystem::path& where, const std::filesystem::path& image,
                           std::uint64_t size, const std::vector<std::string>& mkfs,
                           const char* type, const char* options);
    // Unmounts the image mounted at `where` by loop_image and mounts it
    // again, as a machine does after a restart: the file system then holds
    // what had reached the image, after its own recovery.
    std::string cycle_mount(const std::filesystem::path& where);

private:
    struct Mount {
        std::filesystem::path where;
        std::filesystem::path image; // empty unless made by loop_image
        std::string type;
        std::string options;
    };
    std::string record(const std::filesystem::path& where, int rc);
    std::vector<Mount> mounted_;
};

// The full name of the system program `name`, searched in PATH and then in
// /usr/sbin and /sbin (which an unprivileged PATH may lack), or an empty
// string when there is none.
std::string system_program(const std::string& name);

// An XFS loop image with reflink, mounted at dir/xfs through `mounts` (its
// image at dir/xfs-image): why not, or an empty string.
std::string mount_xfs_with_reflink(ScopedMounts& mounts, const std::filesystem::path& dir);

#endif

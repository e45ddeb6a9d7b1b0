// Mounts made for one test (a small tmpfs, a read-only view of a directory),
// undone when the test ends. Linux only; they need root, and a test that
// cannot get them skips with the reason returned.
#ifndef SLOTPATCH_TESTS_E2E_SCOPED_MOUNTS_H
#define SLOTPATCH_TESTS_E2E_SCOPED_MOUNTS_H

#include <filesystem>
#include <string>
#include <vector>

// The mounts are made in a mount namespace of this process's own where
// possible, so that none can outlive the process even if it dies before its
// teardown.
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

private:
    std::string record(const std::filesystem::path& where, int rc);
    std::vector<std::filesystem::path> mounted_;
};

#endif

#include "scoped_mounts.h"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>

ScopedMounts::ScopedMounts() {
    if (::unshare(CLONE_NEWNS) == 0) {
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
}

ScopedMounts::~ScopedMounts() {
    for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) {
        if (::umount2(at->c_str(), 0) != 0) {
            ::umount2(at->c_str(), MNT_DETACH);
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

std::string ScopedMounts::record(const std::filesystem::path& where, int rc) {
    if (rc != 0) {
        return std::strerror(errno);
    }
    mounted_.push_back(where);
    return {};
}

// POSIX: pread and pwrite by offset, block sharing and in-kernel copies on
// Linux, holes through SEEK_DATA and SEEK_HOLE.
#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>    // FICLONERANGE
#include <linux/magic.h> // TMPFS_MAGIC
#include <sys/vfs.h>
#endif

namespace platform {

namespace {

// Whether `file` is known to hold no hole without a look for one: where the
// system counts the bytes given to a file exactly (tmpfs) and they cover the
// whole file, whatever part of it the caller asks about.
bool known_without_holes(const File& file) {
#ifdef __linux__
    struct statfs system {};
    struct stat info {};
    return ::fstatfs(file.native(), &system) == 0 && system.f_type == TMPFS_MAGIC &&
           ::fstat(file.native(), &info) == 0 &&
           static_cast<std::uint64_t>(info.st_blocks) * 512 >=
               static_cast<std::uint64_t>(info.st_size);
#else
    (void)file;
    return false;
#endif
}

// Repeats `step(done)`, one pread or pwrite of what is left, until `size`
// bytes are done or a step moves none (the end of the file, for a read).
// @returns false with errno when a step fails.
template <typename Step> bool repeat_until_done(std::size_t size, std::size_t& done, Step step) {
    done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool read_at(const File& file, std::uint64_t offset, void* buffer, std::size_t size,
             std::size_t& got) {
    return repeat_until_done(size, got, [&](std::size_t done) {
        return ::pread(file.native(), static_cast<char*>(buffer) + done, size - done,
                       static_cast<off_t>(offset + done));
    });
}

bool write_at(const File& file, std::uint64_t offset, const void* data, std::size_t size) {
    std::size_t written = 0;
    if (!repeat_until_done(size, written, [&](std::size_t done) {
            return ::pwrite(file.native(), static_cast<const char*>(data) + done, size - done,
                            static_cast<off_t>(offset + done));
        })) {
        return false;
    }
    if (written < size) {
        errno = EIO; // a write that takes nothing would never end
        return false;
    }
    return true;
}

Copy share_blocks(const File& from, const File& to, std::uint64_t offset, std::uint64_t length,
                  std::uint64_t& copied) {
    copied = 0;
    if (length == 0) {
        return Copy::done; // a length of 0 would mean "to the end"
    }
#ifdef FICLONERANGE
    file_clone_range range {};
    range.src_fd = from.native();
    range.src_offset = offset;
    range.src_length = length;
    range.dest_offset = offset;
    int rc;
    do {
        rc = ::ioctl(to.native(), FICLONERANGE, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        copied = length;
        return Copy::done;
    }
    return errno == EOPNOTSUPP || errno == ENOTSUP || errno == EXDEV || errno == EINVAL ||
                   errno == ENOTTY || errno == ENOSYS
               ? Copy::not_offered
               : Copy::failed;
#else
    (void)from;
    (void)to;
    (void)offset;
    return Copy::not_offered;
#endif
}

Copy copy_in_system(const File& from, const File& to, std::uint64_t offset, std::uint64_t length,
                    std::uint64_t& copied) {
    copied = 0;
#ifdef __linux__
    const int in = from.native();
    const int out = to.native();
    while (copied < length) {
        auto in_offset = static_cast<off_t>(offset + copied);
        auto out_offset = in_offset;
        // Each call asks for at most 1 << 30 bytes: within what one call
        // copies (Linux: MAX_RW_COUNT) and what its count can tell.
        const std::uint64_t step = std::min<std::uint64_t>(length - copied, 1U << 30);
        const ssize_t n =
            ::copy_file_range(in, &in_offset, out, &out_offset, static_cast<std::size_t>(step), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Not between these files, or not on this kernel or file system.
            if (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP ||
                errno == ENOSYS) {
                return Copy::not_offered;
            }
            return Copy::failed;
        }
        if (n == 0) {
            // The input ends early, or a file system that reports no size
            // (/proc) copies nothing: the caller's own reads will tell.
            return Copy::not_offered;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    return Copy::done;
#else
    (void)from;
    (void)to;
    (void)offset;
    (void)length;
    return Copy::not_offered;
#endif
}

bool next_data(const File& file, std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
               std::uint64_t& end) {
    start = offset;
    end = length;
    if (offset >= length) {
        start = end = length;
        return true;
    }
    if (known_without_holes(file)) {
        return true;
    }
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const int fd = file.native();
    const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {
            start = length; // a hole up to the end
            return true;
        }
        // A kernel or file system that does not tell holes from data.
        return errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
        if (errno != ENXIO) {
            return false;
        }
    } else {
        end = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(hole));
    }
    start = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(data));
    end = std::max(start, end);
#else
    (void)file;
#endif
    return true;
}

bool free_blocks(const File& file, std::uint64_t offset, std::uint64_t length) {
#ifdef FALLOC_FL_PUNCH_HOLE
    int rc;
    do {
        rc = ::fallocate(file.native(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
#else
    (void)file;
    (void)offset;
    (void)length;
    errno = EOPNOTSUPP;
    return false;
#endif
}

bool set_length(const File& file, std::uint64_t length) {
    int rc;
    do {
        rc = ::ftruncate(file.native(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

} // namespace platform

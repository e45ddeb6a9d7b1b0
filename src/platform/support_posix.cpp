#include "platform/support_posix.h"

#include "platform/entries.h"
#include "platform/names.h"

#include <cerrno>
#include <unistd.h>

namespace platform::posix {

void close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

FileKind kind_of(mode_t mode) {
    return S_ISREG(mode)   ? FileKind::regular
           : S_ISDIR(mode) ? FileKind::directory
           : S_ISLNK(mode) ? FileKind::link
                           : FileKind::other;
}

FileId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

void fill_info(const struct stat& st, FileInfo& info) {
    info.kind = kind_of(st.st_mode);
    info.id = id_of(st);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    info.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    info.mode = static_cast<unsigned>(st.st_mode) & MODE_BITS;
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.allocation_unit = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
}

bool entry_has_id(const std::string& name, const FileId& id) {
    FileId found;
    return entry_id(name, found) == Lookup::found && found == id;
}

} // namespace platform::posix

// Helpers the POSIX halves share.
#ifndef SLOTPATCH_PLATFORM_SUPPORT_POSIX_H
#define SLOTPATCH_PLATFORM_SUPPORT_POSIX_H

#include "platform/file.h"

#include <string>
#include <sys/stat.h>

namespace platform::posix {

// The permission, set-id and sticky bits of a mode.
constexpr unsigned MODE_BITS = 07777;

// close() that keeps the errno of the failure being reported.
void close_keeping_errno(int fd);

FileKind kind_of(mode_t mode);
FileId id_of(const struct stat& st);
void fill_info(const struct stat& st, FileInfo& info);

// @returns true when the entry `name` (links not followed) is the file `id`.
bool entry_has_id(const std::string& name, const FileId& id);

} // namespace platform::posix

#endif

// minimal TARGET DEFS_PATH: the least a run must do, for the bench to set
// slotpatch's small-file cost against. The same work and the same syncs and
// renames as the tool, nothing else: no lock, no look for what a killed run
// left, no checks, no watch for writes, no threads, no hole handling, one
// message for any failure. The new file gets the target's blocks shared
// (FICLONE), else copied inside the system (copy_file_range); a small
// record beside it, as a run leaves for the next one; the target is read
// and searched, each slot's path field written; the target, the new file
// and the record synced; then the new file renamed to a ready name,
// exchanged with the target, the original renamed to the backup name, the
// record removed, the directory synced. Linux only.
#include "slot_patch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The whole target into the new file, inside the system.
void copy_all(int in, int out, off_t size) {
    if (::ioctl(out, FICLONE, in) == 0) {
        return;
    }
    off_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - done), 0);
        if (n <= 0) {
            fail("copy_file_range");
        }
        done += n;
    }
}

// Every keyword of the target, its path field written into the new file.
void patch_slots(int in, int out, const std::string& field) {
    std::vector<unsigned char> buffer(128 * 1024 + KEYWORD_SIZE);
    std::size_t kept = 0; // bytes carried over from the last piece
    off_t offset = 0;     // of buffer[0] in the file
    off_t skip_to = 0;    // past the last slot's replaced bytes
    for (;;) {
        const ssize_t got = ::pread(in, buffer.data() + kept, buffer.size() - kept,
                                    static_cast<off_t>(offset + static_cast<off_t>(kept)));
        if (got < 0) {
            fail("pread");
        }
        const std::size_t size = kept + static_cast<std::size_t>(got);
        for (std::size_t at = 0; (at = find_keyword(buffer.data(), at, size)) < size; ++at) {
            const off_t slot = offset + static_cast<off_t>(at);
            if (slot < skip_to) {
                continue;
            }
            std::fputs(FOUND_NOTICE, stdout);
            if (::pwrite(out, field.data(), field.size(),
                         slot + static_cast<off_t>(KEY_FIELD_SIZE)) !=
                static_cast<ssize_t>(field.size())) {
                fail("pwrite");
            }
            skip_to = slot + static_cast<off_t>(KEY_FIELD_SIZE + field.size());
        }
        if (got == 0) {
            break;
        }
        kept = std::min<std::size_t>(size, KEYWORD_SIZE - 1);
        std::memmove(buffer.data(), buffer.data() + size - kept, kept);
        offset += static_cast<off_t>(size - kept);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: minimal TARGET DEFS_PATH\n", stderr);
        return 2;
    }
    const std::string target = argv[1];
    const std::string dot = target.substr(0, target.find_last_of('/') + 1);
    const std::string new_name = dot + ".minimal.new";
    const std::string ready = dot + ".minimal.ready";
    const std::string record = dot + ".minimal.record";
    const std::string backup = target.substr(0, target.find_last_of('.')) + ".bak";
    const int in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (in < 0 || ::fstat(in, &info) != 0) {
        fail(target.c_str());
    }
    const int out = ::open(new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        fail(new_name.c_str());
    }
    const int noted = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string note = "what the next run needs to settle this one\n";
    if (noted < 0 ||
        ::write(noted, note.data(), note.size()) != static_cast<ssize_t>(note.size())) {
        fail(record.c_str());
    }
    copy_all(in, out, info.st_size);
    patch_slots(in, out, std::string(argv[2]) + '\0');
    if (std::fflush(stdout) != 0 || ::fsync(in) != 0 || ::fchmod(out, info.st_mode & 07777) != 0 ||
        ::fsync(out) != 0 || ::close(out) != 0 || ::close(in) != 0 || ::fsync(noted) != 0 ||
        ::close(noted) != 0) {
        fail("sync");
    }
    const int dir = ::open(dot.empty() ? "." : dot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::rename(new_name.c_str(), ready.c_str()) != 0 ||
        ::renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0 ||
        ::rename(ready.c_str(), backup.c_str()) != 0 || ::unlink(record.c_str()) != 0 || dir < 0 ||
        ::fsync(dir) != 0) {
        fail("switch");
    }
    return 0;
}

// The pass's calls by offset, on the file's HANDLE. Windows offers no copy
// inside the system that this tool uses (ReFS block cloning would fit
// share_blocks: docs/windows.md), nor is a file's sparseness looked at: every
// byte is read and written.
#include "platform/error_windows.h"
#include "platform/io.h"

#include <algorithm>
#include <cerrno>

#include <windows.h>

namespace platform {

using namespace windows;

namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped {};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

} // namespace

bool read_at(const File& file, std::uint64_t offset, void* buffer, std::size_t size,
             std::size_t& got) {
    got = 0;
    while (got < size) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        OVERLAPPED overlapped = at_offset(offset + got);
        DWORD n = 0;
        if (!ReadFile(file.native(), static_cast<char*>(buffer) + got, step, &n, &overlapped)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return fail_with_last_error();
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return true;
}

bool write_at(const File& file, std::uint64_t offset, const void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        OVERLAPPED overlapped = at_offset(offset + done);
        DWORD n = 0;
        if (!WriteFile(file.native(), static_cast<const char*>(data) + done, step, &n,
                       &overlapped)) {
            return fail_with_last_error();
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

Copy share_blocks(const File&, const File&, std::uint64_t, std::uint64_t, std::uint64_t& copied) {
    copied = 0;
    return Copy::not_offered;
}

Copy copy_in_system(const File&, const File&, std::uint64_t, std::uint64_t, std::uint64_t& copied) {
    copied = 0;
    return Copy::not_offered;
}

bool next_data(const File&, std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
               std::uint64_t& end) {
    start = std::min(offset, length);
    end = length;
    return true;
}

bool free_blocks(const File&, std::uint64_t, std::uint64_t) {
    errno = ENOTSUP;
    return false;
}

bool set_length(const File& file, std::uint64_t length) {
    FILE_END_OF_FILE_INFO info {};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(file.native(), FileEndOfFileInfo, &info, sizeof info) != 0 ||
           fail_with_last_error();
}

} // namespace platform

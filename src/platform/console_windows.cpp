// The console on Windows: UTF-16 to a console, a code page elsewhere; the
// system's words in the help.
#include "platform/console_windows.h"
#include "platform/console.h"
#include "platform/error_windows.h"
#include "platform/utf16_windows.h"

#include <algorithm>
#include <cerrno>
#include <io.h>

#include <windows.h>

namespace platform {

using namespace windows;

namespace {

bool utf8_asked = false;

} // namespace

namespace windows {

UINT output_code_page(HANDLE handle) {
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
        return 0;
    }
    // A file or a pipe: in the code page the program that started us
    // decodes it in (an installer's nsExec, cmd's for /f, PowerShell 5): the
    // ANSI code page, or UTF-8 where the console's output code page is (chcp
    // 65001) or --utf-8 asked for it. Without a console the console's is 0:
    // the ANSI code page.
    return utf8_asked || GetConsoleOutputCP() == CP_UTF8 ? CP_UTF8 : GetACP();
}

} // namespace windows

void write_text_in_utf8() {
    utf8_asked = true;
}

std::FILE* notice_stream() {
    // A process started without a standard output (an installer running us
    // detached) gets the null device, as on POSIX; the C runtime cannot
    // reopen a standard stream it never had.
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        if (std::FILE* null_device = _wfopen(L"NUL", L"w")) {
            return null_device;
        }
    }
    return stdout;
}

bool put_text(std::FILE* stream, const std::string& text) {
    std::wstring wide;
    wide_of(text, wide, true);
    const int fd = _fileno(stream);
    const HANDLE handle =
        fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
    const UINT code_page = output_code_page(handle);
    if (code_page != 0) {
        std::string bytes;
        if (code_page == CP_UTF8) {
            bytes = narrow_of(wide.data(), wide.size(), true);
        } else if (!wide.empty()) {
            // What the code page cannot hold becomes '?', never a look-alike
            // that would read as another name.
            const int size = static_cast<int>(wide.size());
            const int needed = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(),
                                                   size, nullptr, 0, "?", nullptr);
            if (needed <= 0) {
                return fail_with_last_error();
            }
            bytes.resize(static_cast<std::size_t>(needed));
            if (WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                    bytes.data(), needed, "?", nullptr) != needed) {
                return fail_with_last_error();
            }
        }
        return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    }
    // A console takes UTF-16 as it is. What the stream holds goes first.
    if (std::fflush(stream) != 0) {
        return false;
    }
    std::wstring lines;
    lines.reserve(wide.size() + 4);
    for (const wchar_t c : wide) {
        if (c == L'\n') {
            lines += L'\r';
        }
        lines += c;
    }
    std::size_t at = 0;
    while (at < lines.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(lines.size() - at, 8192));
        // Never a surrogate pair cut in two.
        if (chunk > 1 && at + chunk < lines.size() &&
            is_high_surrogate(static_cast<std::uint16_t>(lines[at + chunk - 1]))) {
            --chunk;
        }
        DWORD written = 0;
        if (!WriteConsoleW(handle, lines.data() + at, chunk, &written, nullptr) || written == 0) {
            return fail_with_last_error();
        }
        at += written;
    }
    return true;
}

bool is_system_help_option(const std::string& arg) {
    return arg == "/?";
}

std::string interrupted_status_text() {
    return "0xC000013A\n(STATUS_CONTROL_C_EXIT) when ended by Ctrl-C, Ctrl-Break or the\nclosing "
           "of "
           "the console window";
}

std::string manual_location() {
    return "README.md in the folder that holds slotpatch.exe's bin folder (the\ntop of the .zip), "
           "and the docs folder beside it";
}

} // namespace platform

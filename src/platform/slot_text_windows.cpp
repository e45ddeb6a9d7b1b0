// The slot's text on Windows: the code page the target reads its slot's
// path in, and the characters of a slot as the listing shows them.
#include "platform/code_page_windows.h"
#include "platform/console_windows.h"
#include "platform/error_windows.h"
#include "platform/names.h"
#include "platform/slot_text.h"
#include "platform/utf16_windows.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <windows.h>

namespace platform {

using namespace windows;

namespace {

// A character no Windows path holds is refused as given, before it is
// encoded: in code page 932 some characters' second bytes are '|' or '\\',
// which are no such character there. A '"' is what a quoted "[INSTALLDIR]"
// ending in '\\' turns into on a command line. A '*' or '?' is a wildcard, in
// no file's name: the target's open could never succeed. The '?' of a
// "\\?\" prefix, `prefix` characters long, is the one exception (the prefix
// is ASCII: as many characters as bytes). @returns false with `reason` for
// the first such character.
bool holds_only_path_characters(const std::wstring& wide, std::size_t prefix, std::string& reason) {
    std::size_t position = 0;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const wchar_t c = wide[i];
        if (is_low_surrogate(static_cast<std::uint16_t>(c))) {
            continue;
        }
        ++position;
        const unsigned code = static_cast<unsigned>(c);
        if (code < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|' || c == L'*' ||
            (c == L'?' && i >= prefix)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "U+%04X", code);
            reason = (code < 0x20 ? std::string("control character ")
                                  : "character " + std::string(1, static_cast<char>(code)) + " ") +
                     hex + " at character " + std::to_string(position) +
                     ", which no Windows path holds";
            return false;
        }
    }
    return true;
}

// Why a path the code page `code_page` cannot hold is refused.
std::string refusal_in(UINT code_page) {
    if (code_page == GetACP()) {
        return "character outside the ANSI code page (" + std::to_string(code_page) +
               "), in which the target reads its path";
    }
    return code_page == CP_UTF8
               ? "character that UTF-8 cannot hold (a lone surrogate), and the target's manifest "
                 "makes UTF-8 the code page it reads its path in"
               : "character outside code page " + std::to_string(code_page) +
                     ", which the target's manifest makes the code page it reads its path in";
}

// `wide` in `code_page`, into `bytes`. UTF-8 has no best fit and no default
// character, only what it cannot encode: lone surrogates. @returns false
// with `reason`: the refusal for a character the code page cannot encode,
// else the system's.
bool encode(UINT code_page, const std::wstring& wide, std::string& bytes, bool& used_default,
            std::string& reason) {
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL default_character = FALSE;
    BOOL* const default_used = utf8 ? nullptr : &default_character;
    const int size = static_cast<int>(wide.size());
    const int needed =
        WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr, default_used);
    if (needed <= 0) {
        const DWORD error = GetLastError();
        reason = error == ERROR_NO_UNICODE_TRANSLATION ? refusal_in(code_page)
                                                       : (fail_with(error), std::strerror(errno));
        return false;
    }
    bytes.resize(static_cast<std::size_t>(needed));
    if (WideCharToMultiByte(code_page, flags, wide.data(), size, bytes.data(), needed, nullptr,
                            default_used) != needed) {
        fail_with_last_error();
        reason = std::strerror(errno);
        bytes.clear();
        return false;
    }
    used_default = default_character != FALSE;
    return true;
}

// What `bytes` read as in `code_page`; empty where they read as nothing.
std::wstring read_back(UINT code_page, const std::string& bytes) {
    const int size = static_cast<int>(bytes.size());
    const int back_size =
        MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    std::wstring back(static_cast<std::size_t>(std::max(back_size, 0)), L'\0');
    if (back_size <= 0 || MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size,
                                              back.data(), back_size) != back_size) {
        back.clear();
    }
    return back;
}

} // namespace

bool slot_path_bytes(const std::string& target, const std::string& host,
                     const std::string& argument, std::string& bytes, std::string& culprit,
                     std::string& reason) {
    bytes.clear();
    culprit = argument;
    std::wstring wide;
    if (!wide_of(argument, wide)) {
        reason = std::strerror(errno);
        return false;
    }
    if (wide.empty()) {
        return true;
    }
    if (!holds_only_path_characters(wide, name_prefix_size(argument), reason)) {
        return false;
    }
    // The target reads its slot with the ...A calls and the C runtime's
    // narrow functions, in its process's code page, which its program's
    // manifest may set; else the ANSI code page (which the system may have
    // made UTF-8 too).
    unsigned code_page = 0;
    if (!target_code_page(target, host, code_page, culprit, reason)) {
        return false;
    }
    culprit = argument;
    bool used_default = false;
    if (!encode(code_page, wide, bytes, used_default, reason)) {
        return false;
    }
    // What is written must read back as the argument: no character may have
    // become another.
    if (used_default || read_back(code_page, bytes) != wide) {
        reason = refusal_in(code_page);
        bytes.clear();
        return false;
    }
    return true;
}

bool SlotText::read_for(const std::string& target, const std::string& host, std::string& culprit,
                        std::string& reason) {
    if (!target_code_page(target, host, code_page_, culprit, reason)) {
        return false;
    }
    // As put_text writes to standard output: a console takes any character.
    output_code_page_ = output_code_page(GetStdHandle(STD_OUTPUT_HANDLE));
    return true;
}

std::size_t SlotText::character_at(std::string_view bytes, std::size_t at,
                                   std::string& shown) const {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t size = 1;
    if (code_page_ == CP_UTF8) {
        size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    } else if (IsDBCSLeadByteEx(code_page_, lead)) {
        size = 2;
    }
    if (size == 0 || bytes.size() - at < size) {
        return 0;
    }
    wchar_t wide[2];
    const int units = MultiByteToWideChar(code_page_, MB_ERR_INVALID_CHARS, bytes.data() + at,
                                          static_cast<int>(size), wide, 2);
    // Code pages without a character for a byte give it a C1 control
    // character, or their default character.
    if (units <= 0 || (units == 1 && (wide[0] <= 0x9F || wide[0] == 0xFFFD ||
                                      is_high_surrogate(wide[0]) || is_low_surrogate(wide[0])))) {
        return 0;
    }
    if (output_code_page_ != 0 && output_code_page_ != CP_UTF8) {
        BOOL used_default = FALSE;
        char out[8];
        if (WideCharToMultiByte(output_code_page_, WC_NO_BEST_FIT_CHARS, wide, units, out,
                                sizeof out, nullptr, &used_default) <= 0 ||
            used_default) {
            return 0;
        }
    }
    shown = narrow_of(wide, static_cast<std::size_t>(units));
    return size;
}

} // namespace platform

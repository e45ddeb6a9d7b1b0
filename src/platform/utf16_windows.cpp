// The tool's UTF-8 and the system's UTF-16, without a code page, so that no
// name ever turns into another on its way.
#include "platform/utf16_windows.h"
#include "platform/error_windows.h"
#include "platform/utf8.h"

namespace platform::windows {

namespace {

constexpr wchar_t REPLACEMENT_CHARACTER = 0xFFFD;

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
        return;
    }
    if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (code & 0x3F));
}

void append_utf16(std::wstring& wide, std::uint32_t code) {
    if (code >= 0x10000) {
        wide += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
        wide += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
        wide += static_cast<wchar_t>(code);
    }
}

} // namespace

std::string narrow_of(const wchar_t* text, std::size_t size, bool for_reading) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t code = static_cast<std::uint16_t>(text[i]);
        const std::uint32_t next = i + 1 < size ? static_cast<std::uint16_t>(text[i + 1]) : 0;
        if (is_high_surrogate(code) && is_low_surrogate(next)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (for_reading && (is_high_surrogate(code) || is_low_surrogate(code))) {
            code = REPLACEMENT_CHARACTER;
        }
        append_utf8(out, code);
    }
    return out;
}

bool wide_of(const std::string& text, std::wstring& wide, bool lenient) {
    wide.clear();
    wide.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t code = 0;
        const std::size_t length = decode_utf8(text, i, code);
        if (length == 0) {
            if (!lenient) {
                return fail_with(ERROR_NO_UNICODE_TRANSLATION);
            }
            wide += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        append_utf16(wide, code);
        i += length;
    }
    return true;
}

} // namespace platform::windows

// The tool's UTF-8 and the system's UTF-16, without a code page, so that no
// name ever turns into another on its way.
#include "platform/utf16_windows.h"
#include "platform/error_windows.h"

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

// How many bytes a sequence starting with `lead` takes, 0 when no sequence
// starts with it.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// The code of the sequence at text[i] into `code`: its length, 0 when it is
// not a whole, shortest sequence of a code up to U+10FFFF.
std::size_t decode_utf8(const std::string& text, std::size_t i, std::uint32_t& code) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequence_length(lead);
    if (length == 0 || text.size() - i < length) {
        return 0;
    }
    code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // No overlong forms, nothing beyond U+10FFFF.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    return overlong || code > 0x10FFFF ? 0 : length;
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

// UTF-8 and UTF-16. The tool carries names in UTF-8, generalised as WTF-8 is
// so that a lone surrogate (which a Windows name may hold) comes back too.
// The two conversions undo each other exactly and consult no code page.
#ifndef SLOTPATCH_PLATFORM_UTF16_WINDOWS_H
#define SLOTPATCH_PLATFORM_UTF16_WINDOWS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::windows {

constexpr bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-16 to UTF-8, lone surrogates kept; with `for_reading` (text that
// leaves the process, where UTF-8 has none) they become U+FFFD.
std::string narrow_of(const wchar_t* text, std::size_t size, bool for_reading = false);

// UTF-8 to UTF-16. @returns false (EINVAL) on bytes no UTF-16 gives; with
// `lenient` (text only shown) each such byte becomes U+FFFD instead.
bool wide_of(const std::string& text, std::wstring& wide, bool lenient = false);

} // namespace platform::windows

#endif

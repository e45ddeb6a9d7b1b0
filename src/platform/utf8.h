// UTF-8 sequences, read alike by both halves: the POSIX half to show a
// slot's bytes, the Windows half to turn names into UTF-16.
#ifndef SLOTPATCH_PLATFORM_UTF8_H
#define SLOTPATCH_PLATFORM_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The code of the sequence at text[at] into `code`: its length, 0 when it
// is not a whole, shortest sequence of a code up to U+10FFFF. A surrogate's
// code is one (WTF-8 has them): a caller that takes none refuses it.
inline std::size_t decode_utf8(std::string_view text, std::size_t at, std::uint32_t& code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80                    ? 1
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || text.size() - at < length) {
        return 0;
    }
    code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // No overlong forms, nothing beyond U+10FFFF.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    return overlong || code > 0x10FFFF ? 0 : length;
}

} // namespace platform

#endif

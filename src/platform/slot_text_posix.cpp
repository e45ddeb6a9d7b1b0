// The POSIX slot text: the slot's path is the argument's bytes, and a slot
// reads UTF-8.
#include "platform/slot_text.h"
#include "platform/utf8.h"

namespace platform {

// A host changes nothing: the system has no code page of a program's own.
bool slot_path_bytes(const std::string&, const std::string&, const std::string& argument,
                     std::string& bytes, std::string& culprit, std::string& reason) {
    bytes = argument;
    culprit = argument;
    reason.clear();
    return true;
}

bool SlotText::read_for(const std::string&, const std::string&, std::string&, std::string&) {
    return true;
}

std::size_t SlotText::character_at(std::string_view bytes, std::size_t at,
                                   std::string& shown) const {
    // A UTF-8 sequence of a character that is neither a surrogate nor a C1
    // control character.
    std::uint32_t code = 0;
    const std::size_t size = decode_utf8(bytes, at, code);
    if (size == 0 || code <= 0x9F || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    shown.assign(bytes.substr(at, size));
    return size;
}

} // namespace platform

// POSIX text is bytes: names and the slot's path go out as they came in.
#include "platform/text.h"

namespace platform {

std::FILE* notice_stream() {
    // prepare_process has parked a closed standard output on /dev/null.
    return stdout;
}

bool put_text(std::FILE* stream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// A host changes nothing: the system has no code page of a program's own.
bool slot_path_bytes(const std::string&, const std::string&, const std::string& argument,
                     std::string& bytes, std::string& culprit, std::string& reason) {
    bytes = argument;
    culprit = argument;
    reason.clear();
    return true;
}

SlotText::SlotText(const std::string&) {}

std::size_t SlotText::character_at(std::string_view bytes, std::size_t at,
                                   std::string& shown) const {
    // A UTF-8 sequence in its shortest form, of a character that is neither
    // a surrogate, nor beyond U+10FFFF, nor a C1 control character.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const unsigned lead = byte(0);
    const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (size == 0 || lead > 0xF4 || bytes.size() - at < size) {
        return 0;
    }
    char32_t code = lead & (0x7F >> size);
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(i) & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        code <= 0x9F) {
        return 0;
    }
    shown.assign(bytes.substr(at, size));
    return size;
}

bool is_system_help_option(const std::string&) {
    return false;
}

std::string interrupted_status_text() {
    return "128 + N when ended by signal N\n(SIGINT, SIGTERM, SIGHUP)";
}

std::string manual_location() {
    return "man slotpatch";
}

} // namespace platform

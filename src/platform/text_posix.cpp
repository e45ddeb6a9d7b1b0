// POSIX text is bytes: names and the slot's path go out as they came in.
#include "platform/text.h"
#include "platform/utf8.h"

namespace platform {

std::FILE* notice_stream() {
    // prepare_process has parked a closed standard output on /dev/null.
    return stdout;
}

bool put_text(std::FILE* stream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

void write_text_in_utf8() {}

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

// The POSIX console: text is bytes, and names go out as they came in.
#include "platform/console.h"

namespace platform {

std::FILE* notice_stream() {
    // prepare_process has parked a closed standard output on /dev/null.
    return stdout;
}

bool put_text(std::FILE* stream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

void write_text_in_utf8() {}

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

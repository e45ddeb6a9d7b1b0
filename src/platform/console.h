// The console: the lines the tool writes, and the system's words in the
// help.
#ifndef SLOTPATCH_PLATFORM_CONSOLE_H
#define SLOTPATCH_PLATFORM_CONSOLE_H

#include <cstdio>
#include <string>

namespace platform {

// Where the "Found keyword" lines go: standard output, or the null device
// when the process was started without one.
std::FILE* notice_stream();

// Writes `text` to standard output or error so that names read as typed.
// Windows: WriteConsoleW on a console; else the ANSI code page with '?', or
// UTF-8 where the console's is.
[[nodiscard]] bool put_text(std::FILE* stream, const std::string& text);

// @returns true for the system's own way to ask for help ("/?" on Windows).
[[nodiscard]] bool is_system_help_option(const std::string& arg);

// What the help says of a run ended by an interrupt, and where the manual is.
std::string interrupted_status_text();
std::string manual_location();

} // namespace platform

#endif

// The console: the lines the tool writes, and the system's words in the
// help.
// Each call tells its outcome as platform/outcomes.h says.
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
// UTF-8 where the console's is or write_text_in_utf8 asked for it.
[[nodiscard]] bool put_text(std::FILE* stream, const std::string& text);

// From now on, put_text writes UTF-8 to a file or a pipe too (--utf-8, for
// a program that reads it so). POSIX: the text is written as it is anyway.
void write_text_in_utf8();

// @returns true for the system's own way to ask for help ("/?" on Windows).
[[nodiscard]] bool is_system_help_option(const std::string& arg);

// What the help says of a run ended by an interrupt, and where the manual is.
std::string interrupted_status_text();
std::string manual_location();

} // namespace platform

#endif

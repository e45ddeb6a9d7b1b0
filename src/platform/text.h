// Text the tool writes, and the words it uses for the system's conventions.
#ifndef SLOTPATCH_PLATFORM_TEXT_H
#define SLOTPATCH_PLATFORM_TEXT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Where the "Found keyword" lines go: standard output, or the null device
// when the process was started without one.
std::FILE* notice_stream();

// Writes `text` to standard output or error so that names read as typed.
// Windows: WriteConsoleW on a console; else the ANSI code page with '?', or
// UTF-8 where the console's is or write_text_in_utf8 asked for it.
// @returns false with errno.
bool put_text(std::FILE* stream, const std::string& text);

// From now on, put_text writes UTF-8 to a file or a pipe too (--utf-8, for
// a program that reads it so). POSIX: the text is written as it is anyway.
void write_text_in_utf8();

// The bytes the target program reads from its slot for DEFS_PATH. POSIX:
// the argument. Windows: the argument in the code page the target runs in,
// never a look-alike: that of `host` where not empty (the program that loads
// a DLL target), else the target's own; the system's reading of the
// program's manifest decides it (platform/code_page_windows.h), else GetACP.
// @returns false with `reason` in words when the code page cannot hold it,
// or cannot be had, and `culprit` the name it is about (the argument,
// `target` or `host`).
bool slot_path_bytes(const std::string& target, const std::string& host,
                     const std::string& argument, std::string& bytes, std::string& culprit,
                     std::string& reason);

// How the target reads the bytes of its slots beyond ASCII: POSIX as
// UTF-8; Windows in the target's code page, decided as for slot_path_bytes,
// where a character standard output cannot carry (a file or a pipe in a
// code page without it) counts as one that cannot be shown.
class SlotText {
public:
    // Takes the code page `target` reads its slots in, loaded by `host`
    // where not empty. @returns false with `culprit` (`target` or `host`)
    // and `reason` where it cannot be had (Windows: as slot_path_bytes).
    bool read_for(const std::string& target, const std::string& host, std::string& culprit,
                  std::string& reason);

    // The size of the character that starts at bytes[at], a byte of 0x80 or
    // more, with `shown` its UTF-8 for put_text; 0 where those bytes make no
    // character that can be shown (control characters included).
    std::size_t character_at(std::string_view bytes, std::size_t at, std::string& shown) const;

private:
    unsigned code_page_ = 0;        // Windows: the target's
    unsigned output_code_page_ = 0; // Windows: standard output's; 0 for a console
};

// @returns true for the system's own way to ask for help ("/?" on Windows).
bool is_system_help_option(const std::string& arg);

// What the help says of a run ended by an interrupt, and where the manual is.
std::string interrupted_status_text();
std::string manual_location();

} // namespace platform

#endif

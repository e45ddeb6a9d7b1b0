// The slot's text: the bytes a slot's path takes for DEFS_PATH, and how a
// target reads the bytes of its slots.
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_SLOT_TEXT_H
#define SLOTPATCH_PLATFORM_SLOT_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The bytes the target program reads from its slot for DEFS_PATH. POSIX:
// the argument. Windows: the argument in the code page the target runs in,
// never a look-alike: that of `host` where not empty (the program that loads
// a DLL target), else the target's own; the system's reading of the
// program's manifest decides it (platform/code_page_windows.h), else GetACP.
// @returns false with `reason` in words when the code page cannot hold it,
// or cannot be had, and `culprit` the name it is about (the argument,
// `target` or `host`).
[[nodiscard]] bool slot_path_bytes(const std::string& target, const std::string& host,
                                   const std::string& argument, std::string& bytes,
                                   std::string& culprit, std::string& reason);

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

} // namespace platform

#endif

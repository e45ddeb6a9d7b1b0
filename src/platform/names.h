// File names as text: their parts, and the spelling the names a run derives
// start from. Names are bytes: on POSIX the arguments' own; on Windows their
// UTF-16 as UTF-8, lone surrogates included, so every name comes back whole.
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_NAMES_H
#define SLOTPATCH_PLATFORM_NAMES_H

#include <cstddef>
#include <string>

namespace platform {

// @returns true for the characters that end a directory part.
[[nodiscard]] bool is_dir_separator(char c);

// The directory part of `name` with its separator, as spelt: "" when there
// is none, "C:" for the drive-relative "C:tool". It and the rest make `name`.
std::string directory_part(const std::string& name);

// The directory that holds `name`, as a name that can be opened: "." for
// a bare name, "C:." for the drive-relative "C:tool".
std::string directory_of(const std::string& name);

// @returns the number of bytes at the start of `name` that are the system's
// prefix rather than a name (Windows' "\\?\" and "\\.\": 4), else 0.
std::size_t name_prefix_size(const std::string& name);

// `name` with each part spelt as the file system stores it, for the names
// derived from it. POSIX: `name`. Windows: long names for 8.3 ones, the
// entries' letter case, and without the trailing dots and spaces Windows
// drops (unless "\\?\"). Never made a full path: "tool" stays "tool".
std::string name_as_stored(const std::string& name);

#ifdef _WIN32
// An argument as wmain receives it, as the tool carries names (UTF-8).
std::string argument_of(const wchar_t* argument);
#endif

} // namespace platform

#endif

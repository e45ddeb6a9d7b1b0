// Windows names: the tool's UTF-8 spelling of them, and the system name
// (system_name) every call that takes a name is given.
#include "platform/entry_windows.h"
#include "platform/error_windows.h"
#include "platform/names.h"
#include "platform/system_name_windows.h"
#include "platform/utf16_windows.h"

#include <algorithm>
#include <cwchar>
#include <utility>
#include <vector>

#include <windows.h>

namespace platform {

namespace windows {

namespace {

bool is_separator(wchar_t c, bool verbatim) {
    return c == L'\\' || (!verbatim && c == L'/');
}

// "\\?\" (or the NT form "\??\"): the system takes the rest as it stands,
// without turning '/' into '\', resolving "." and "..", dropping trailing
// dots and spaces, or the MAX_PATH limit. For UTF-8 and UTF-16 alike.
template <class Text> bool starts_verbatim(const Text& name) {
    return name.size() >= 4 && name[0] == '\\' && (name[1] == '\\' || name[1] == '?') &&
           name[2] == '?' && name[3] == '\\';
}

// "\\.\" or "\\?\", with either separator where the system allows it: a
// prefix that names no directory entry.
template <class Text> bool has_device_prefix(const Text& name) {
    const auto separator = [](auto c) { return c == '\\' || c == '/'; };
    return starts_verbatim(name) || (name.size() >= 4 && separator(name[0]) && separator(name[1]) &&
                                     (name[2] == '.' || name[2] == '?') && separator(name[3]));
}

// The size of the start of `name` that names no directory entry: a device
// or verbatim prefix and what follows it up to the first entry (the drive
// "C:\", "UNC\server\share\", a volume's GUID name, the pipes' "pipe\"), a
// drive, a server and its share, and the separators after it.
std::size_t root_size(const std::wstring& name, bool verbatim) {
    const auto separator_at = [&](std::size_t i) {
        return i < name.size() && is_separator(name[i], verbatim);
    };
    const auto past_part = [&](std::size_t i) {
        while (i < name.size() && !separator_at(i)) {
            ++i;
        }
        return i;
    };
    const auto past_separators = [&](std::size_t i) {
        while (separator_at(i)) {
            ++i;
        }
        return i;
    };
    if (has_device_prefix(name)) {
        const std::size_t first_end = past_part(4);
        std::size_t end = past_separators(first_end);
        if (same_ignoring_case(name.data() + 4, first_end - 4, L"UNC", 3)) {
            end = past_separators(past_part(end));
            end = past_separators(past_part(end));
        }
        return end;
    }
    if (separator_at(0) && separator_at(1)) {
        return past_separators(past_part(past_separators(past_part(2))));
    }
    if (name.size() >= 2 && name[1] == L':') {
        return past_separators(2);
    }
    return past_separators(0);
}

// The full path of `name` in the form that passes MAX_PATH: "\\?\" before a
// drive, "\\?\UNC\" for a share, "\\?\" for "\\.\", after GetFullPathNameW
// has done what the system does with a name (the current directory, "." and
// "..", '/', trailing dots and spaces, device names such as NUL). Devices
// and pipes keep their names; a "\\?\" name is taken as it stands.
bool full_path(const std::wstring& name, std::wstring& full) {
    if (is_verbatim(name)) {
        full = name;
        return true;
    }
    DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    for (;;) {
        if (size == 0) {
            return fail_with_last_error();
        }
        full.assign(size, L'\0');
        const DWORD got = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
        if (got == 0) {
            return fail_with_last_error();
        }
        if (got < size) {
            full.resize(got);
            break;
        }
        size = got; // the current directory changed meanwhile
    }
    if (has_device_prefix(full)) {
        full.replace(0, 4, L"\\\\?\\");
    } else if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
        full.replace(0, 2, L"\\\\?\\UNC\\");
    } else if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        full.insert(0, L"\\\\?\\");
    }
    return true;
}

// `name` with each ".." taken away with the part before it, by text, as
// GetFullPathNameW does: "nothere\..\tool.exe" is tool.exe whether or not
// nothere exists. A ".." above where the name starts stays, for
// GetFullPathNameW; so does ".", which the backup-name rule reads as typed
// (".\cmd" gives ".bak"). `root` is root_size's.
std::wstring without_parent_steps(const std::wstring& name, std::size_t root, bool verbatim) {
    struct Part {
        std::wstring text;
        std::wstring separators; // those that follow it
    };
    std::vector<Part> parts;
    std::size_t at = root;
    while (at < name.size()) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end], verbatim)) {
            ++end;
        }
        std::size_t next = end;
        while (next < name.size() && is_separator(name[next], verbatim)) {
            ++next;
        }
        Part part {name.substr(at, end - at), name.substr(end, next - end)};
        if (part.text == L".." && !parts.empty() && parts.back().text != L"." &&
            parts.back().text != L"..") {
            parts.pop_back();
            if (!parts.empty()) {
                // What followed the ".." now follows the part before it:
                // nothing after a last part, as typed.
                parts.back().separators = part.separators;
            }
        } else {
            parts.push_back(std::move(part));
        }
        at = next;
    }
    std::wstring kept = name.substr(0, root);
    for (const Part& part : parts) {
        kept += part.text;
        kept += part.separators;
    }
    // "sub\.." is the current directory itself.
    return kept.empty() ? std::wstring(L".") : kept;
}

// `name` after without_parent_steps, each part that names an entry spelt as
// the file system stores it (the long name for an 8.3 one, the entry's
// letter case), and the trailing dots and spaces of its last part dropped
// where the system drops them (not after "\\?\", not from "." and "..").
// The rest stays as typed: separators, a relative name relative, the parts
// from the first that is not there, and any part that cannot be looked up.
std::wstring stored_spelling(const std::wstring& typed) {
    const bool verbatim = is_verbatim(typed);
    const std::size_t root = root_size(typed, verbatim);
    // "\\?\" turns off every change of the text, ".." included.
    std::wstring name = verbatim ? typed : without_parent_steps(typed, root, verbatim);
    if (!verbatim) {
        std::size_t last = name.size();
        while (last > root && !is_separator(name[last - 1], verbatim)) {
            --last;
        }
        const std::wstring part = name.substr(last);
        const std::size_t kept = part.find_last_not_of(L". ");
        if (part != L"." && part != L".." && kept != std::wstring::npos) {
            name.resize(last + kept + 1);
        }
    }
    std::wstring stored = name.substr(0, root);
    std::size_t at = root;
    bool looking = true;
    while (at < name.size()) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end], verbatim)) {
            ++end;
        }
        const std::wstring part = name.substr(at, end - at);
        std::wstring spelt = part;
        std::wstring query;
        if (looking && is_entry_name(part) && full_path(stored + part, query)) {
            WIN32_FIND_DATAW found;
            if (!find_entry(query, found)) {
                looking = false; // nothing there, nor under it
            } else if (same_ignoring_case(part, found.cFileName) ||
                       same_ignoring_case(part, found.cAlternateFileName)) {
                spelt = found.cFileName;
            }
        }
        stored += spelt;
        std::size_t next = end;
        while (next < name.size() && is_separator(name[next], verbatim)) {
            ++next;
        }
        stored.append(name, end, next - end);
        at = next;
    }
    return stored;
}

} // namespace

bool is_verbatim(const std::wstring& name) {
    return starts_verbatim(name);
}

bool is_entry_name(const std::wstring& part) {
    // FindFirstFileW's wildcards are '*', '?' and the DOS ones '<', '>',
    // '"'; ':' would name a stream.
    return !part.empty() && part != L"." && part != L".." &&
           part.find_first_of(L"*?<>\"|:") == std::wstring::npos &&
           std::none_of(part.begin(), part.end(), [](wchar_t c) { return c < 0x20; });
}

bool system_name(const std::string& name, std::wstring& wide) {
    wide.clear();
    if (name.empty()) {
        return fail_with(ERROR_FILE_NOT_FOUND);
    }
    std::wstring typed;
    if (!wide_of(name, typed)) {
        return false;
    }
    if (typed.find(L'\0') != std::wstring::npos) {
        return fail_with(ERROR_INVALID_NAME);
    }
    return full_path(stored_spelling(typed), wide);
}

} // namespace windows

bool is_dir_separator(char c) {
    // ':' ends a drive prefix, as in "C:tool" (tool in drive C's current
    // directory).
    return c == '\\' || c == '/' || c == ':';
}

std::string directory_part(const std::string& name) {
    for (std::size_t i = name.size(); i > 0; --i) {
        if (is_dir_separator(name[i - 1])) {
            return name.substr(0, i);
        }
    }
    return {};
}

std::size_t name_prefix_size(const std::string& name) {
    return windows::has_device_prefix(name) ? 4 : 0;
}

std::string name_as_stored(const std::string& name) {
    std::wstring typed;
    if (name.empty() || !windows::wide_of(name, typed) || typed.find(L'\0') != std::wstring::npos) {
        return name;
    }
    const std::wstring stored = windows::stored_spelling(typed);
    return windows::narrow_of(stored.data(), stored.size());
}

std::string argument_of(const wchar_t* argument) {
    return windows::narrow_of(argument, std::wcslen(argument));
}

} // namespace platform

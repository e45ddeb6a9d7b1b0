#include "platform/entry_windows.h"

#include <cwchar>

namespace platform::windows {

bool same_ignoring_case(const wchar_t* a, std::size_t a_size, const wchar_t* b,
                        std::size_t b_size) {
    return CompareStringOrdinal(a, static_cast<int>(a_size), b, static_cast<int>(b_size), TRUE) ==
           CSTR_EQUAL;
}

bool same_ignoring_case(const std::wstring& a, const wchar_t* b) {
    return same_ignoring_case(a.data(), a.size(), b, std::wcslen(b));
}

bool find_entry(const std::wstring& wide, WIN32_FIND_DATAW& found) {
    found = {};
    const HANDLE search = FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

DWORD attributes_at(const std::wstring& name) {
    return GetFileAttributesW(name.c_str());
}

bool set_attributes(const std::wstring& name, DWORD attributes) {
    // Not the directory, reparse point or compression bits GetFileAttributes
    // reports; FILE_ATTRIBUTE_NORMAL is "none".
    attributes &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return SetFileAttributesW(name.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL) !=
           0;
}

} // namespace platform::windows

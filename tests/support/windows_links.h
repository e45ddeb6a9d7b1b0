// Symbolic links and junctions for the Windows tests. Windows itself makes
// them with CreateSymbolicLinkW (which needs the privilege or developer
// mode) and FSCTL_SET_REPARSE_POINT. Under Wine, CreateSymbolicLinkW
// answers success and makes nothing, and FSCTL_SET_REPARSE_POINT fails
// (ERROR_NOT_SUPPORTED): Wine's links are those of the Unix file system,
// which a Windows program there makes by starting ln, a Unix program, as
// Wine lets it.
#ifndef SLOTPATCH_TESTS_E2E_WINDOWS_LINKS_H
#define SLOTPATCH_TESTS_E2E_WINDOWS_LINKS_H

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>
// After windows.h, which it builds on.
#include <winioctl.h>

// True under Wine, which names its version through ntdll.
inline bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The Unix name of the Windows name `name`, under Wine; empty elsewhere.
inline std::wstring unix_name(const std::filesystem::path& name) {
    using Convert = char*(__cdecl*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* const bytes = convert != nullptr ? convert(name.c_str()) : nullptr;
    if (bytes == nullptr) {
        return {};
    }
    const std::u8string text(reinterpret_cast<const char8_t*>(bytes));
    HeapFree(GetProcessHeap(), 0, bytes);
    return std::filesystem::path(text).wstring();
}

// Under Wine: runs the Unix program `program` (its Windows name, such as
// Z:\bin\ln) with `arguments`, and waits until `done()` holds, at most ten
// seconds: Wine gives a Windows program no handle to a Unix process that
// could be waited for. false when it could not be started or `done()`
// never held.
template <class Done>
bool run_unix(const std::wstring& program, const std::vector<std::wstring>& arguments, Done done) {
    std::wstring command_line = std::filesystem::path(program).filename().wstring();
    for (const std::wstring& argument : arguments) {
        command_line += L" \"" + argument + L"\"";
    }
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int wait = 0; wait < 1000; ++wait) {
        if (done()) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

// True when an entry stands under `name`, itself, whatever it leads to.
inline bool entry_there(const std::filesystem::path& name) {
    WIN32_FIND_DATAW found {};
    const HANDLE search = FindFirstFileW(name.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

// Makes `link` a symbolic link whose text is the relative `text` ('/' or
// '\' between its parts), to a directory or to a file. Returns why it
// could not, or an empty string.
inline std::string make_symbolic_link(const std::filesystem::path& link, std::wstring text,
                                      bool to_directory) {
    if (!under_wine()) {
        const DWORD flags = (to_directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
        for (wchar_t& c : text) {
            c = c == L'/' ? L'\\' : c;
        }
        if (!CreateSymbolicLinkW(link.c_str(), text.c_str(), flags)) {
            return "CreateSymbolicLinkW failed, error " + std::to_string(GetLastError()) +
                   " (it needs the privilege or developer mode)";
        }
        return {};
    }
    for (wchar_t& c : text) {
        c = c == L'\\' ? L'/' : c;
    }
    const std::wstring where = unix_name(link);
    if (where.empty()) {
        return "no Unix name for the link";
    }
    if (!run_unix(L"Z:\\bin\\ln", {L"-s", L"--", text, where}, [&] { return entry_there(link); })) {
        return "ln made no link";
    }
    return {};
}

// Removes the link `link` itself, not what it leads to (under Wine,
// DeleteFileW would delete the file a Unix link leads to): true when it is
// gone.
inline bool remove_link(const std::filesystem::path& link) {
    if (!under_wine()) {
        return DeleteFileW(link.c_str()) || RemoveDirectoryW(link.c_str());
    }
    const std::wstring where = unix_name(link);
    return !where.empty() &&
           run_unix(L"Z:\\bin\\rm", {L"-f", L"--", where}, [&] { return !entry_there(link); });
}

// Removes everything in the directory `folder`, links as links, whatever
// the length of the paths; false when something stays.
inline bool remove_contents(const std::filesystem::path& folder) {
    const auto empty = [&] {
        WIN32_FIND_DATAW found {};
        const HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            return true;
        }
        bool nothing = true;
        do {
            nothing = nothing && (std::wcscmp(found.cFileName, L".") == 0 ||
                                  std::wcscmp(found.cFileName, L"..") == 0);
        } while (nothing && FindNextFileW(search, &found));
        FindClose(search);
        return nothing;
    };
    if (empty()) {
        return true;
    }
    if (under_wine()) {
        const std::wstring where = unix_name(folder);
        return !where.empty() &&
               run_unix(L"Z:\\bin\\find", {where, L"-mindepth", L"1", L"-delete"}, empty);
    }
    WIN32_FIND_DATAW found {};
    const HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::filesystem::path path = folder / found.cFileName;
            if (std::wcscmp(found.cFileName, L".") == 0 ||
                std::wcscmp(found.cFileName, L"..") == 0) {
                continue;
            }
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            const DWORD kind = found.dwFileAttributes;
            if ((kind & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                DeleteFileW(path.c_str()); // a link itself, on Windows
            } else {
                if ((kind & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                    remove_contents(path);
                }
                RemoveDirectoryW(path.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return empty();
}

// Makes `link` a new junction to the directory `target` (an absolute
// path). Returns why it could not, or an empty string.
inline std::string make_junction(const std::filesystem::path& link,
                                 const std::filesystem::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return "CreateDirectoryW failed, error " + std::to_string(GetLastError());
    }
    const HANDLE handle =
        CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const std::string why =
            "opening the junction failed, error " + std::to_string(GetLastError());
        RemoveDirectoryW(link.c_str());
        return why;
    }
    // REPARSE_DATA_BUFFER's mount point form (ntifs.h, not in the user-mode
    // headers): tag, sizes, then the NT name and the name to show, each
    // with its NUL.
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    const auto bytes_of = [](const std::wstring& text) {
        return static_cast<USHORT>(text.size() * sizeof(wchar_t));
    };
    const USHORT path_bytes = static_cast<USHORT>(bytes_of(substitute) + bytes_of(print) + 4);
    std::vector<unsigned char> buffer(16 + path_bytes);
    const auto put16 = [&](std::size_t at, USHORT value) { std::memcpy(&buffer[at], &value, 2); };
    const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, static_cast<USHORT>(8 + path_bytes));
    put16(8, 0);
    put16(10, bytes_of(substitute));
    put16(12, static_cast<USHORT>(bytes_of(substitute) + 2));
    put16(14, bytes_of(print));
    std::memcpy(&buffer[16], substitute.c_str(), bytes_of(substitute));
    std::memcpy(&buffer[16 + bytes_of(substitute) + 2], print.c_str(), bytes_of(print));
    DWORD returned = 0;
    const bool made =
        DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!made) {
        RemoveDirectoryW(link.c_str());
        return "FSCTL_SET_REPARSE_POINT failed, error " + std::to_string(error);
    }
    return {};
}

#endif

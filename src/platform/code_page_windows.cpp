// The code page of a target's process, asked of the system: the activation
// context it builds from the program's manifest (CreateActCtxW), and the
// activeCodePage value it read there (QueryActCtxSettingsW). No reader of
// our own sees the manifest: what the system takes is what counts, its
// comments, encodings and character references included.
#include "platform/code_page_windows.h"
#include "platform/error_windows.h"
#include "platform/file.h"
#include "platform/system_name_windows.h"
#include "platform/utf16_windows.h"

#include <cerrno>
#include <cstring>

#include <windows.h>

namespace platform::windows {

namespace {

const wchar_t SETTINGS_NAMESPACE[] = L"http://schemas.microsoft.com/SMI/2019/WindowsSettings";

// The loader takes a program's manifest (RT_MANIFEST, type 24) from its
// resource 1, the ID of a process's manifest
// (CREATEPROCESS_MANIFEST_RESOURCE_ID).
const WORD MANIFEST_TYPE = 24;
const WORD MANIFEST_ID = 1;

// The first builds that read activeCodePage: UTF-8 from Windows 10 1903,
// Legacy and locale names from Windows 11 and Server 2022.
const DWORD UTF8_BUILD = 18362;
const DWORD LOCALE_BUILD = 20348;

// The system's words for `error`, on one line, after its number.
std::string system_reason(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD size = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring words = size > 0 && text != nullptr ? std::wstring(text, size) : L"";
    LocalFree(text);
    for (wchar_t& c : words) {
        if (c == L'\r' || c == L'\n') {
            c = L' ';
        }
    }
    while (!words.empty() && (words.back() == L' ' || words.back() == L'.')) {
        words.pop_back();
    }
    const std::string number = "Windows error " + std::to_string(error);
    return words.empty() ? number : number + ", " + narrow_of(words.data(), words.size(), true);
}

// The build of the Windows the run runs on, as RtlGetVersion tells it
// (GetVersionEx tells a program what its manifest claims to support); 0
// where it cannot be had, which counts as a Windows before activeCodePage.
DWORD windows_build() {
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<GetVersion>(reinterpret_cast<void*>(
                                            GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW version {};
    version.dwOSVersionInfoSize = sizeof version;
    return get != nullptr && get(&version) == 0 ? version.dwBuildNumber : 0;
}

// The code page a process runs in whose manifest says `value`, on build
// `build`: Microsoft's documentation of activeCodePage, and Raymond Chen,
// "The activeCodePage manifest element can be used for more than just
// setting UTF-8" (The Old New Thing, 2022-05-31). "UTF-8" and "Legacy" are
// matched case-sensitively, locale names not.
UINT code_page_of_value(const std::wstring& value, DWORD build) {
    const UINT ansi = GetACP();
    if (build < UTF8_BUILD) {
        return ansi;
    }
    if (value == L"UTF-8") {
        return CP_UTF8;
    }
    if (build < LOCALE_BUILD) {
        return ansi;
    }
    if (value == L"Legacy") {
        // The system locale's, never UTF-8: that is what Legacy opts out of.
        return ansi == CP_UTF8 ? 1252 : ansi;
    }
    // A locale name, in any case: its ANSI code page. One the system does
    // not know, and one of Unicode only (no ANSI code page), give UTF-8. The
    // empty name would be the invariant locale's, which no manifest names.
    if (value.empty() || !IsValidLocaleName(value.c_str())) {
        return CP_UTF8;
    }
    DWORD code_page = 0;
    if (GetLocaleInfoEx(value.c_str(), LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                        reinterpret_cast<LPWSTR>(&code_page),
                        sizeof code_page / sizeof(wchar_t)) == 0 ||
        code_page == CP_ACP) {
        return CP_UTF8;
    }
    return code_page;
}

// An activation context, released when it goes.
class Context {
public:
    explicit Context(HANDLE handle) : handle_(handle) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ReleaseActCtx(handle_);
        }
    }
    HANDLE get() const {
        return handle_;
    }

private:
    HANDLE handle_;
};

// The activeCodePage value the system read into `context`, in `value`;
// `set` false where the manifest sets none. @returns false with the error.
bool code_page_setting(HANDLE context, bool& set, std::wstring& value, DWORD& error) {
    std::wstring buffer(64, L'\0');
    for (;;) {
        SIZE_T written = 0;
        if (QueryActCtxSettingsW(0, context, SETTINGS_NAMESPACE, L"activeCodePage", buffer.data(),
                                 buffer.size(), &written)) {
            // What is written ends in its NUL.
            buffer.resize(written > 0 ? written - 1 : 0);
            value = buffer.c_str();
            set = true;
            return true;
        }
        error = GetLastError();
        if (error == ERROR_SXS_KEY_NOT_FOUND) {
            set = false;
            return true;
        }
        if (error != ERROR_INSUFFICIENT_BUFFER || written <= buffer.size()) {
            return false;
        }
        buffer.assign(written, L'\0');
    }
}

// The loader's errors for a file it could not read: in use, or not ours to
// read. Any other failure is a file it does not take as a program (no
// program, a broken one, an empty file, a name it does not take), which
// thus has no manifest of its own and could not be started by that name.
bool is_unreadable(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// The errors of a name beside the program that cannot stand for a file: no
// such file, or a name too long for one.
bool is_no_file(DWORD error) {
    return missing_error(error) || error == ERROR_FILENAME_EXCED_RANGE ||
           error == ERROR_INVALID_NAME;
}

// Where a program's manifest lies, as the loader looks for it.
enum class Manifest {
    none,     // neither in the program nor beside it
    embedded, // RT_MANIFEST resource 1
    beside,   // PROGRAM.exe.manifest
    library,  // the file is a DLL, whose manifest never sets the code page
};

// True where the image is a DLL (IMAGE_FILE_DLL in its file header). The
// handle of a module loaded as an image resource carries flags in its low
// bits.
bool is_library(HMODULE module) {
    const auto* const image = reinterpret_cast<const unsigned char*>(
        reinterpret_cast<ULONG_PTR>(module) & ~static_cast<ULONG_PTR>(3));
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    return (nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0;
}

// Which manifest `program` (a "\\?\" name) has: its own resource 1, read
// as data only (nothing of the file runs), else the file beside it.
// @returns false with the error where the program cannot be read.
bool find_manifest(const std::wstring& program, Manifest& manifest, DWORD& error) {
    const HMODULE module = LoadLibraryExW(
        program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        error = GetLastError();
        if (is_unreadable(error)) {
            return false;
        }
        manifest = Manifest::none;
    } else {
        manifest = is_library(module) ? Manifest::library
                   : FindResourceW(module, MAKEINTRESOURCEW(MANIFEST_ID),
                                   MAKEINTRESOURCEW(MANIFEST_TYPE)) != nullptr
                       ? Manifest::embedded
                       : Manifest::none;
        // A module loaded as data is only a mapping of the file.
        FreeLibrary(module);
    }
    if (manifest == Manifest::none) {
        if (GetFileAttributesW((program + L".manifest").c_str()) != INVALID_FILE_ATTRIBUTES) {
            manifest = Manifest::beside;
        } else if (error = GetLastError(); !is_no_file(error)) {
            return false;
        }
    }
    return true;
}

// The code page of a process running `program` (`name` as typed, its
// "\\?\" form `wide`). @returns false with `reason`.
bool process_code_page(const std::string& name, const std::wstring& wide, UINT& code_page,
                       std::string& reason) {
    code_page = GetACP();
    Manifest manifest = Manifest::none;
    DWORD error = ERROR_SUCCESS;
    if (!find_manifest(wide, manifest, error)) {
        fail_with(error);
        reason = std::strerror(errno);
        return false;
    }
    if (manifest == Manifest::none || manifest == Manifest::library) {
        return true;
    }
    const std::wstring source = manifest == Manifest::beside ? wide + L".manifest" : wide;
    ACTCTXW request {};
    request.cbSize = sizeof request;
    request.lpSource = source.c_str();
    if (manifest == Manifest::embedded) {
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpResourceName = MAKEINTRESOURCEW(MANIFEST_ID);
    }
    const Context context(CreateActCtxW(&request));
    if (context.get() == INVALID_HANDLE_VALUE) {
        const std::string which = manifest == Manifest::beside
                                      ? "the manifest beside it, " + name + ".manifest,"
                                      : "its manifest";
        reason = "Windows refuses " + which + " and would not start it (" +
                 system_reason(GetLastError()) + ")";
        return false;
    }
    bool set = false;
    std::wstring value;
    if (!code_page_setting(context.get(), set, value, error)) {
        reason = "cannot read the code page its manifest sets (" + system_reason(error) + ")";
        return false;
    }
    if (set) {
        code_page = code_page_of_value(value, windows_build());
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

// A HOST must be a program that can be read. @returns false with `reason`.
bool readable_host(const std::string& host, std::string& reason) {
    FileInfo info;
    if (!file_info(host, info)) {
        reason = std::strerror(errno);
        return false;
    }
    if (info.kind != FileKind::regular) {
        reason = "not a regular file";
        return false;
    }
    File file = open_for_reading(host);
    if (!file.is_open()) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool target_code_page(const std::string& target, const std::string& host, unsigned& code_page,
                      std::string& culprit, std::string& reason) {
    code_page = GetACP();
    culprit = host.empty() ? target : host;
    std::wstring wide;
    if (!host.empty()) {
        if (!readable_host(host, reason) || !system_name(host, wide)) {
            if (reason.empty()) {
                reason = std::strerror(errno);
            }
            return false;
        }
    } else {
        // A target the run will refuse is left to the run, which says why.
        FileInfo info;
        if (!system_name(target, wide) || !file_info(target, info) ||
            info.kind != FileKind::regular) {
            SetLastError(ERROR_SUCCESS);
            return true;
        }
    }
    UINT decided = 0;
    if (!process_code_page(culprit, wide, decided, reason)) {
        return false;
    }
    code_page = decided;
    return true;
}

} // namespace platform::windows

// A slotpatch.exe whose patch leaves slots holding another path than the
// one it was given, for an installer to carry in the tool's place: it runs
// the slotpatch named by the environment variable SLOT_TEST_REAL_SLOTPATCH
// with its own arguments, and a listing (its last argument --list=...) is
// the real one. In a patch run, SLOT_TEST_STAND_IN says what goes wrong:
//   other  the path's first character beyond ASCII, or else its last,
//          becomes the next one in Unicode, in every slot;
//   last   every slot gets the path but the last, which keeps the bytes it
//          had, taken from the backup.
// Exits with the real slotpatch's status; 3 where something else fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>

namespace {

constexpr char KEYWORD[] = "-*-Patch-*-"; // and its NUL
constexpr std::size_t SLOT_BYTES = 16 + 64;

int failed(const char* what) {
    std::fprintf(stderr, "stand-in: %s\n", what);
    return 3;
}

// The path a patch run writes instead of `path` (SLOT_TEST_STAND_IN=other).
std::wstring other_path(std::wstring path) {
    std::size_t at = path.size() - 1;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] > 0x7F) {
            at = i;
            break;
        }
    }
    ++path[at];
    return path;
}

bool read_file(const std::wstring& name, std::vector<char>& bytes) {
    std::FILE* const file = _wfopen(name.c_str(), L"rb");
    if (file == nullptr) {
        return false;
    }
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// Puts back the last slot of `target` as its backup holds it
// (SLOT_TEST_STAND_IN=last).
int restore_last_slot(const std::wstring& target) {
    const std::size_t dot = target.rfind(L'.');
    const std::wstring backup = target.substr(0, dot) + L".bak";
    std::vector<char> patched;
    std::vector<char> original;
    if (!read_file(target, patched) || !read_file(backup, original) ||
        patched.size() != original.size()) {
        return failed("cannot read the target and its backup");
    }
    std::size_t last = patched.size();
    for (std::size_t at = 0; at + sizeof KEYWORD <= patched.size(); ++at) {
        if (std::memcmp(patched.data() + at, KEYWORD, sizeof KEYWORD) == 0) {
            last = at;
        }
    }
    if (last == patched.size() || last + SLOT_BYTES > patched.size()) {
        return failed("no whole slot in the target");
    }
    std::FILE* const file = _wfopen(target.c_str(), L"r+b");
    const bool ok = file != nullptr && std::fseek(file, static_cast<long>(last), SEEK_SET) == 0 &&
                    std::fwrite(original.data() + last, 1, SLOT_BYTES, file) == SLOT_BYTES;
    if (file != nullptr && std::fclose(file) != 0) {
        return failed("cannot write the target");
    }
    return ok ? 0 : failed("cannot write the target");
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* const real = _wgetenv(L"SLOT_TEST_REAL_SLOTPATCH");
    const wchar_t* const mode = _wgetenv(L"SLOT_TEST_STAND_IN");
    if (real == nullptr || mode == nullptr) {
        return failed("SLOT_TEST_REAL_SLOTPATCH or SLOT_TEST_STAND_IN is not set");
    }
    const bool patch_run = argc >= 3 && std::wcsncmp(argv[argc - 1], L"--list=", 7) != 0;
    std::wstring command = L"\"" + std::wstring(real) + L"\"";
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (patch_run && i == argc - 1 && std::wcscmp(mode, L"other") == 0) {
            arg = other_path(arg);
        }
        command += L" \"" + arg + L"\"";
    }
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return failed("cannot run SLOT_TEST_REAL_SLOTPATCH");
    }
    DWORD status = 3;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &status)) {
        status = 3;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (status == 0 && patch_run && std::wcscmp(mode, L"last") == 0) {
        return restore_last_slot(argv[argc - 2]);
    }
    return static_cast<int>(status);
}

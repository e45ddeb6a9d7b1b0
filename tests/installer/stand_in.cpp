// A slotpatch.exe whose patch leaves the slots holding another path than
// the one it was given, for an installer to carry in the tool's place: it
// runs the slotpatch named by the environment variable
// SLOT_TEST_REAL_SLOTPATCH with its own arguments, except that in a patch
// run the path's first character beyond ASCII, or else its last, becomes
// the next one in Unicode. A listing (one argument) is the real one. Exits
// with the real slotpatch's status; 3 where it cannot be run.
#include <cstdio>
#include <cwchar>
#include <string>

#include <windows.h>

namespace {

// The path a patch run writes instead of `path`.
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

} // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* const real = _wgetenv(L"SLOT_TEST_REAL_SLOTPATCH");
    if (real == nullptr) {
        std::fputs("stand-in: SLOT_TEST_REAL_SLOTPATCH is not set\n", stderr);
        return 3;
    }
    std::wstring command = L"\"" + std::wstring(real) + L"\"";
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (argc >= 3 && i == argc - 1 && !arg.empty()) {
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
        std::fprintf(stderr, "stand-in: cannot run %ls: error %lu\n", real, GetLastError());
        return 3;
    }
    DWORD status = 3;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &status)) {
        status = 3;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// Holds a file open as another program would, without delete sharing, so
// that it can be neither renamed nor replaced:
//
//   hold FILE START AFTER MS STOP
//
// waits until START exists, opens FILE, and prints "held"; then, where
// AFTER is not "-", waits until AFTER exists, holds MS milliseconds more and
// closes FILE, printing "released"; else holds until STOP exists. A name
// that does not appear within a minute fails it, the file released.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

namespace {

bool wait_for(const wchar_t* name) {
    const ULONGLONG end = GetTickCount64() + 60000;
    while (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() > end) {
            std::printf("no %ls within a minute\n", name);
            return false;
        }
        Sleep(1);
    }
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: hold FILE START AFTER MS STOP\n");
        return 2;
    }
    if (!wait_for(argv[2])) {
        return 1;
    }
    const HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("cannot open the file: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    bool seen = true;
    if (std::wstring(argv[3]) != L"-") {
        seen = wait_for(argv[3]);
        Sleep(static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
    } else {
        seen = wait_for(argv[5]);
    }
    CloseHandle(file);
    std::printf("released\n");
    return std::fflush(stdout) == 0 && seen ? 0 : 1;
}

// Loads code_page_target.dll from its own directory and prints the code
// page it runs in (GetACP) and the bytes of the DLL's slot, as hex.
#include <cstdio>

#include <windows.h>

int main() {
    const HMODULE library = LoadLibraryW(L"code_page_target.dll");
    if (library == nullptr) {
        std::printf("cannot load code_page_target.dll: error %lu\n", GetLastError());
        return 1;
    }
    using Path = const char* (*)();
    const auto path = reinterpret_cast<Path>(
        reinterpret_cast<void*>(GetProcAddress(library, "code_page_target_path")));
    if (path == nullptr) {
        std::printf("no code_page_target_path in code_page_target.dll\n");
        return 1;
    }
    std::printf("%u\n", GetACP());
    for (const char* at = path(); *at != '\0'; ++at) {
        std::printf("%02x", static_cast<unsigned char>(*at));
    }
    std::printf("\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

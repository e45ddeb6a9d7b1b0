// Loads slot-test-lib.dll from its own directory and prints the bytes of
// the path its patch slot holds, on one line; in the code page UTF-8, which
// its manifest gives it and so the DLL too.
#include <cstdio>
#include <cstring>

#include <windows.h>

int main() {
    const HMODULE library = LoadLibraryW(L"slot-test-lib.dll");
    const auto path = library == nullptr
                          ? nullptr
                          : reinterpret_cast<const char* (*)()>(reinterpret_cast<void*>(
                                GetProcAddress(library, "slot_test_library_path")));
    if (path == nullptr) {
        std::fprintf(stderr, "cannot load slot-test-lib.dll: error %lu\n", GetLastError());
        return 1;
    }
    const char* const text = path();
    std::fwrite(text, 1, std::strlen(text), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

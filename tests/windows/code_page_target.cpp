// A target that prints the code page it runs in (GetACP) and the bytes its
// slot holds, as hex, on two lines: what the loader decided, and what
// slotpatch wrote. Built as a program, and as a DLL (CODE_PAGE_LIBRARY)
// whose host, code_page_host.cpp, prints the same for the DLL.
#include <slotpatch/slot.h>

#include <cstdio>
#include <cstring>

#include <windows.h>

SLOTPATCH_SLOT(code_page_target_defs, 256, "C:\\unpatched");

#ifdef CODE_PAGE_LIBRARY
extern "C" __declspec(dllexport) const char* code_page_target_path() {
    return slotpatch_path(code_page_target_defs);
}
#else
int main() {
    std::printf("%u\n", GetACP());
    for (const char* at = slotpatch_path(code_page_target_defs); *at != '\0'; ++at) {
        std::printf("%02x", static_cast<unsigned char>(*at));
    }
    std::printf("\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
#endif

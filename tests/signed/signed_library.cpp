// A DLL with a signed slot, and (SLOT_TEST_HOST) the program that loads it
// and prints the path the DLL's slot gives: read from the DLL's own file,
// not from the program's.
#include <windows.h>

#include <slotpatch/slot.h>

#include <cstdio>
#include <cstring>

#ifdef SLOT_TEST_HOST
extern "C" __declspec(dllimport) const char* slot_test_library_path();

int main() {
    const char* const path = slot_test_library_path();
    std::fwrite(path, 1, std::strlen(path), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
#else
SLOTPATCH_SIGNED_SLOT(slot_test_library, 64, "C:\\unpatched\\library");

extern "C" __declspec(dllexport) const char* slot_test_library_path() {
    return slotpatch_signed_path(slot_test_library);
}
#endif

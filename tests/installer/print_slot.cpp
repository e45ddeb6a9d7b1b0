// Prints the bytes of the path its patch slot holds, as it received them,
// on one line.
#include <slotpatch/slot.h>

#include <cstdio>
#include <cstring>

#ifndef SLOT_TEST_CAPACITY
#define SLOT_TEST_CAPACITY 64
#endif

SLOTPATCH_SLOT(slot_test_defs, SLOT_TEST_CAPACITY, "C:\\unpatched\\defs");

int main() {
    const char* const path = slotpatch_path(slot_test_defs);
    std::fwrite(path, 1, std::strlen(path), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

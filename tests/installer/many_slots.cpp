// A program with 81 patch slots, whose last is too small for any path an
// install gives it: slotpatch prints "Found keyword" 80 times before its
// error line. With SLOT_TEST_ALL_FIT, only the 80 that fit. Prints the
// first slot's path.
#include <slotpatch/slot.h>

#include <cstdio>
#include <cstring>

#define SLOT(n) SLOTPATCH_SLOT(slot_test_defs_##n, 64, "C:\\unpatched\\defs");
#define TEN(n)                                                                                     \
    SLOT(n##0)                                                                                     \
    SLOT(n##1)                                                                                     \
    SLOT(n##2) SLOT(n##3) SLOT(n##4) SLOT(n##5) SLOT(n##6) SLOT(n##7) SLOT(n##8) SLOT(n##9)
TEN(1)
TEN(2)
TEN(3)
TEN(4)
TEN(5)
TEN(6)
TEN(7)
TEN(8)
#ifndef SLOT_TEST_ALL_FIT
SLOTPATCH_SLOT(slot_test_small, 8, "C:\\x");
#endif

int main() {
    const char* const path = slotpatch_path(slot_test_defs_10);
    std::fwrite(path, 1, std::strlen(path), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Prints the path of the definitions file its patch slot holds, and the
// path's length.
#include <slotpatch/slot.h>

#include <cstdio>
#include <cstring>

SLOTPATCH_SLOT(consumer_defs, 128, "/usr/share/consumer/defs.default");

int main() {
    const char* const path = slotpatch_path(consumer_defs);
    std::printf("%s\n%zu\n", path, std::strlen(path));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

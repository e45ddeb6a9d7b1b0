// A target command for slotpatch: it keeps the full path of its definitions
// file in a patch slot inside its own executable file, and prints that path
// and its length on two lines. slotpatch rewrites the path field in the
// file; the program reads it back at run time through slotpatch_path, so
// that neither the path nor its length can be the default folded in at
// compile time.
#include <slotpatch/slot.h>

#include <cstdio>
#include <cstring>

// Room for the path slotpatch writes and its NUL: at most 255 bytes.
SLOTPATCH_SLOT(sample, 256, "/usr/local/share/sample/defs.default");

int main() {
    const char* const path = slotpatch_path(sample);
    std::printf("%s\n%zu\n", path, std::strlen(path));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

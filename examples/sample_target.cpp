// A target command for slotpatch: it keeps the full path of its definitions
// file in a patch slot inside its own executable file and prints that path.
// slotpatch rewrites the path field in the file; the program reads it back
// at run time like any other initialised data.
#include <cstdio>

namespace {

constexpr unsigned PATH_FIELD_CAPACITY = 256;

struct PatchSlot {
    char key[16]; // the keyword with its NUL, then 4 key bytes
    char path[PATH_FIELD_CAPACITY];
};

} // namespace

// Not const, so the compiler cannot fold the path into the code: main must
// read what the file holds. External linkage keeps it in the executable.
extern PatchSlot sample_patch_slot;
PatchSlot sample_patch_slot = {
    {'-', '*', '-', 'P', 'a', 't', 'c', 'h', '-', '*', '-', '\0', 'S', 'L', 'O', 'T'},
    "/usr/local/share/sample/defs.default",
};

int main() {
    // The field holds a NUL within its capacity after any patch that fit.
    std::printf("%.*s\n", static_cast<int>(PATH_FIELD_CAPACITY), sample_patch_slot.path);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

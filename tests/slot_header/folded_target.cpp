// A target written the way slot.h prevents: its slot is const, so the
// compiler may fold what it holds into the code. Built by the tests as a
// control: patched, it prints the new path but the default's length, which
// shows that the checks on the real builds can see a folded length.
#include <cstdio>
#include <cstring>

struct Slot {
    char key[16];
    char path[256];
};

extern const Slot folded_slot;
const Slot folded_slot = {
    {'-', '*', '-', 'P', 'a', 't', 'c', 'h', '-', '*', '-', '\0', 'S', 'L', 'O', 'T'},
    "/usr/local/share/sample/defs.default",
};

int main() {
    std::printf("%s\n%zu\n", folded_slot.path, std::strlen(folded_slot.path));
    return 0;
}

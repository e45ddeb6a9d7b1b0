/* A signed slot, which is a plain slot on systems other than Windows:
 * prints the path it holds and its length. */
#ifdef _WIN32
#include <windows.h>
#endif
#include <slotpatch/slot.h>

#include <stdio.h>
#include <string.h>

SLOTPATCH_SIGNED_SLOT(signed_defs, 48, "/usr/share/signed/defs");

int main(void) {
    const char* path = slotpatch_signed_path(signed_defs);
    printf("%s\n%zu\n", path, strlen(path));
    return fflush(stdout) == 0 ? 0 : 1;
}

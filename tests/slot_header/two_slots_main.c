/* Prints the path each slot holds and its length, one per line. */
#include <slotpatch/slot.h>

#include <stdio.h>
#include <string.h>

SLOTPATCH_SLOT_DECLARE(first);
SLOTPATCH_SLOT_DECLARE(second);

static void print(const char* path) {
    printf("%s\n%zu\n", path, strlen(path));
}

int main(void) {
    print(slotpatch_path(first));
    print(slotpatch_path(second));
    return fflush(stdout) == 0 ? 0 : 1;
}

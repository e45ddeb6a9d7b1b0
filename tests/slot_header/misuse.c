/* One slot, chosen with -D: the ones that fit must compile without a
 * warning, the others must not compile at all. Valid C99 and C++11. */
#include <slotpatch/slot.h>

#if defined(FITS_EXACTLY)
SLOTPATCH_SLOT(s, 8, "/234567"); /* 7 bytes and the NUL */
#elif defined(ONE_BYTE_OVER)
SLOTPATCH_SLOT(s, 8, "/2345678"); /* C itself accepts it, dropping the NUL */
#elif defined(ZERO_CAPACITY)
SLOTPATCH_SLOT(s, 0, "");
#elif defined(KEYED_FITS_EXACTLY)
SLOTPATCH_SLOT_KEYED(s, 4, 1, 2, 3, 4, "/ab");
#elif defined(KEYED_ONE_BYTE_OVER)
SLOTPATCH_SLOT_KEYED(s, 4, 1, 2, 3, 4, "/abc");
#endif

int main(void) {
    return slotpatch_path(s)[0] == '/' ? 0 : 1;
}

/* Two patch slots, one with the default key bytes and one with its own, in
 * a source file of their own: main reads them from another one, so that
 * only link-time optimisation could see their defaults from there. Valid
 * C99 and C++11. */
#include <slotpatch/slot.h>

SLOTPATCH_SLOT(first, 64, "/usr/share/tiny/first.defs");
SLOTPATCH_SLOT_KEYED(second, 32u, 'T', 'W', 'O', 0xFF, "/tiny/second");

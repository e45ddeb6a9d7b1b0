// slotpatch --list=TARGET: what a target's slots hold now, read only.
#ifndef SLOTPATCH_LISTING_H
#define SLOTPATCH_LISTING_H

#include <cstddef>
#include <string>

// How far into a slot's path field the listing looks: for the path's NUL,
// and for the end mark, which must lie wholly in these bytes.
inline constexpr std::size_t LIST_FIELD_REACH = 64 * 1024;

// Prints one line per slot of `target`, in file order: the keyword's
// offset, the room the end mark gives (or "-"), and the path the slot holds
// up to its NUL, escaped so that it reads back to its bytes (in the
// characters platform::SlotText shows: as the run with `host` writes the
// path, where not empty). Takes no lock and writes nothing. Returns 0 when
// the whole file was read, FAILURE after the line that says why.
int list_slots(const std::string& target, const std::string& host);

#endif

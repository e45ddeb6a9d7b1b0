// What a run does first, under the lock: it looks at the work names a
// killed run may have left beside its target, and finishes or undoes that
// run where settle.h says it may, or stops with one line naming what it
// leaves alone.
#ifndef SLOTPATCH_LEFTOVERS_H
#define SLOTPATCH_LEFTOVERS_H

#include "derived_names.h"

#include <string>

struct RunNames {
    std::string target; // as typed, for the lines
    std::string stored; // as the file system stores it, for the names made from it
    std::string backup;
    WorkNames work;
    bool folds = false; // the target's directory folds letter case
};

// Settles what a killed run left. Without the lock (`locked` false) it
// touches nothing, since a name may be a live run's, and refuses where any
// stands. @returns false after the line that says why.
bool settle_leftovers(const RunNames& names, bool locked);

#endif

// What a run does first, under the lock: it looks at the work names a
// killed run may have left beside its target, and finishes or undoes that
// run where the rule (settle_rule.h) says it may, or stops with one line naming what it
// leaves alone.
#ifndef SLOTPATCH_SETTLE_H
#define SLOTPATCH_SETTLE_H

#include "derived_names.h"

// Settles what a killed run left. Without the lock (`locked` false) it
// touches nothing, since a name may be a live run's, and refuses where any
// stands. false after the line.
[[nodiscard]] bool settle_leftovers(const RunNames& names, bool locked);

#endif

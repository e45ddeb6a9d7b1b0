// One run of the tool on its target: the checks, the pass, the switch of
// names and the one way back (docs/architecture.md tells the steps).
#ifndef SLOTPATCH_RUN_H
#define SLOTPATCH_RUN_H

#include <string>
#include <string_view>

// Puts a new `target` in place whose slots hold `defs_path` (the bytes the
// target reads, platform::slot_path_bytes), keeping the previous file under
// the backup name. Returns 0 when done, FAILURE after the one line that
// says why, with nothing changed.
int run(const std::string& target, std::string_view defs_path);

#endif

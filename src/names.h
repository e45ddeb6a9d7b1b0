// The names a run derives from the target's: the backup name, and the work
// names beside the target under which a run writes and switches.
#ifndef SLOTPATCH_NAMES_H
#define SLOTPATCH_NAMES_H

#include "platform/file.h"

#include <cstdint>
#include <string>

// The target name with its last '.' suffix replaced by ".bak", or ".bak"
// appended when it has no '.'. The '.' may stand in a directory part, but
// not in a prefix of the system's (Windows' "\\.\").
std::string make_backup_name(const std::string& target);

// The names the run works under beside the target: short whatever the
// target's name (a fixed prefix and a digest of its last part, letter case
// folded so that every spelling on a case-blind system meets), and the same
// for every run on that target, so that the next run finds what a killed
// one left.
struct WorkNames {
    std::string stem;     // the directory part and ".slotpatch-<digest>."
    std::string new_file; // the new content while it is written
    std::string spare;    // a second name of the original during the switch

    // The finished new file, named by the identity of the original it was
    // made from: a next run can tell it from the original it swapped
    // names with, and knows which backup it belongs to.
    std::string ready_for(const platform::FileId& original) const;

    // The identity a ready file's name was made from: its number from the
    // name, on `volume`, the one the ready file lies on (as the original
    // and its backup do). false for any other name.
    bool ready_id(const std::string& name, std::uint64_t volume, platform::FileId& original) const;
};

WorkNames work_names_for(const std::string& target);

#endif

// The names a run derives from the target's: the backup name, and the work
// names beside the target under which a run writes and switches.
#ifndef SLOTPATCH_DERIVED_NAMES_H
#define SLOTPATCH_DERIVED_NAMES_H

#include "platform/file.h"

#include <string>
#include <string_view>

// The target name with its last '.' suffix replaced by ".bak", or ".bak"
// appended when it has no '.'. The '.' may stand in a directory part, but
// not in a prefix of the system's (Windows' "\\.\").
std::string make_backup_name(const std::string& target);

// What follows the directory part of `name`: the name in its directory.
std::string_view last_part(const std::string& name);

// True when two last parts of names are one name in a directory that
// folds letter case (`folds`) or in one that does not. Only ASCII letters
// are folded: a name the directory would take as another spelling of the
// same one by any other rule is taken as a different name, which keeps a
// run off what may be another target's.
bool same_name(std::string_view a, std::string_view b, bool folds);

// The names a run works under beside the target: short whatever the
// target's name (a fixed prefix and a digest of its last part, the exact
// bytes where the directory tells letter case apart, ASCII letters folded
// where it does not), and the same for every run on that target, so that
// the next run finds what a killed one left.
struct WorkNames {
    std::string stem;   // the directory part and ".slotpatch-<digest>."
    std::string intent; // the run's record: which target, backup and files
    std::string part;   // the new content while it is written
    std::string done;   // the finished new file, and after an exchange the original
    std::string link;   // a second name of the original during the switch
};

WorkNames work_names_for(const std::string& target, bool folds);

// The names earlier versions of slotpatch worked under (a digest with
// ASCII letters always folded; ".new", ".old" and ".<hex id>.ready"). A run
// never makes them, and never moves or removes one: it names it and stops.
struct OlderWorkNames {
    std::string stem;
    std::string new_file;
    std::string spare;

    // The ready name an older run gave the new file made from `original`.
    std::string ready_for(const platform::FileId& original) const;

    // True for a name an older run could have left under this stem.
    bool is_one(const std::string& name) const;
};

OlderWorkNames older_work_names_for(const std::string& target);

#endif

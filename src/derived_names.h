// The names a run derives from the target's: the backup name, and the work
// names beside the target under which a run writes and switches.
#ifndef SLOTPATCH_DERIVED_NAMES_H
#define SLOTPATCH_DERIVED_NAMES_H

#include "platform/file.h"

#include <array>
#include <cstddef>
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

// Every name a run works with, one row each in WORK_NAMES: the target and
// its backup, and the work names beside the target that a killed run may
// leave. A new kind of leftover is one value here and one row there; the
// names are made, looked at and refused by the table.
enum class WorkName { target, backup, record, part, ready, link };

struct WorkNameRow {
    WorkName name;
    // For a work name, what follows its stem on disk (a killed run's must
    // still be found, so these stay); else the word for it.
    std::string_view word;
    bool beside = false; // a work name, made beside the target from its name
};

inline constexpr std::array<WorkNameRow, 6> WORK_NAMES {{
    {WorkName::target, "target"},
    {WorkName::backup, "backup"},
    {WorkName::record, "intent", true}, // the run's record: which target, backup and files
    {WorkName::part, "part", true},     // the new content while it is written
    {WorkName::ready, "done", true},    // the finished new file, and after an exchange the original
    {WorkName::link, "link", true},     // a second name of the original during the switch
}};

constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < WORK_NAMES.size(); ++i) {
        if (static_cast<std::size_t>(WORK_NAMES[i].name) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_order(), "WORK_NAMES holds one row per WorkName, in its order");

// One value for each name of the table.
template <typename T> struct PerWorkName {
    std::array<T, WORK_NAMES.size()> values {};

    T& operator[](WorkName name) {
        return values[static_cast<std::size_t>(name)];
    }
    const T& operator[](WorkName name) const {
        return values[static_cast<std::size_t>(name)];
    }
};

// The names a run works under beside the target: short whatever the
// target's name (a fixed prefix and a digest of its last part, the exact
// bytes where the directory tells letter case apart, ASCII letters folded
// where it does not), and the same for every run on that target, so that
// the next run finds what a killed one left.
struct WorkNames {
    std::string stem; // the directory part and ".slotpatch-<digest>."
    // stem + word for each row beside the target; empty for the others.
    PerWorkName<std::string> names;

    const std::string& operator[](WorkName name) const {
        return names[name];
    }
};

WorkNames work_names_for(const std::string& target, bool folds);

// The names of one run.
struct RunNames {
    std::string target; // as typed, for the lines
    std::string stored; // as the file system stores it, for the names made from it
    std::string backup;
    WorkNames work;
    bool folds = false; // the target's directory folds letter case

    // The target as typed, the backup, or the work name.
    const std::string& operator[](WorkName name) const {
        if (name == WorkName::target) {
            return target;
        }
        return name == WorkName::backup ? backup : work[name];
    }
};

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

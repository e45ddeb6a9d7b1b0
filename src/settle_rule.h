// What a run does with the names a killed run left beside its target,
// decided from what stands under them alone: a plain function, so that
// every state can be given to it without files. The run looks at the
// names, asks decide, and carries out the steps (settle.h).
//
// The rule: a name is moved or removed only where the run's record is
// this user's own file, written by a run on this very
// target and backup, and what stands under each name is a file that record
// names, in a state that run can have left (after the exchange, also with
// the patched target renamed or removed since: the original then still goes
// to the backup's name). Anything else is left as it is, and the run stops
// with one line naming it.
#ifndef SLOTPATCH_SETTLE_RULE_H
#define SLOTPATCH_SETTLE_RULE_H

#include "derived_names.h"
#include "platform/file.h"

#include <vector>

// What stands under one name.
struct Seen {
    bool present = false;
    platform::FileId id;
    // A regular file with one link, owned by the user the run runs as:
    // a file that user's run can have made, and no one else could have.
    bool mine = false;
};

// What the record is.
enum class Record {
    absent,
    ours,        // a whole record of a run on this target and backup
    cut_short,   // the user's own file, but not a whole record: killed while writing it
    another_run, // a whole record, of a run on another target or backup name
    not_trusted, // another user's file, a link, a file with other links, not a file
};

struct Scene {
    PerWorkName<Seen> seen; // every name of WORK_NAMES but the record's
    Record record = Record::absent;
    platform::FileId original, made; // from a record that is ours
    bool backup_elsewhere = false;   // the backup lies in another directory
};

struct Step {
    enum class Kind {
        remove,          // delete `from`
        move,            // rename `from` over `to`
        move_no_replace, // rename `from` to `to`, which must stay free of anything else
    };
    Kind kind;
    WorkName from;
    WorkName to = from;
};

enum class Refusal {
    none,
    another_run, // the record is another run's: "left by a run on another name"
    not_shown,   // not shown to be what a run on this target left
    exists,      // the backup's name, in another directory, is taken
};

struct Verdict {
    std::vector<Step> steps; // in order; none where refused
    Refusal refusal = Refusal::none;
    WorkName culprit = WorkName::record; // the name the refusal names
};

[[nodiscard]] Verdict decide(const Scene& scene);

#endif

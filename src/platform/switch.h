// The step that puts the finished new file under the target's name and the
// original under the backup's.
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_SWITCH_H
#define SLOTPATCH_PLATFORM_SWITCH_H

#include "platform/file.h"

#include <string>

namespace platform {

// The names a switch works with, and what it must find.
struct SwitchPlan {
    std::string target;
    std::string backup;
    std::string ready; // the finished, closed new file, beside the target
    std::string spare; // a free name beside the target, for a second link
    // The run's record (run_record.h), removed once the names are switched and
    // before the directories are synced: one sync makes both durable.
    std::string record;
    FileId original; // entry_id of the target when it was read
    // Only a run holding the lock may exchange: only such a run settles
    // what a kill leaves, and a half-done exchange needs settling.
    bool may_exchange = true;
    // The backup lies in another directory, where nothing stood when the run
    // looked: a file put there since is not this target's backup, and is
    // never replaced (POSIX, where the system can tell in the same step).
    bool backup_elsewhere = false;
};

// How a failed switch left the names.
enum class Aftermath {
    unchanged,      // `target` holds the original, `backup` what it held
    backup_lost,    // as unchanged, but the older backup is gone
    target_missing, // `target` names nothing; the original is the backup and
                    // the new file is `ready`: the next run finishes it
    original_aside, // `target` holds the patch and the original is `ready`:
                    // the next run moves it to `backup`
    switched,       // done, but a step after the switch failed
    not_durable,    // done, but the directories were not synced
    record_left,    // done and durable, but `record` could not be removed
};

struct SwitchFailure {
    int error_number = 0;        // 0 with target_changed
    std::string name;            // the file whose call failed
    bool target_changed = false; // `target` was no longer the file read
    Aftermath aftermath = Aftermath::unchanged;

    // Says that the call on `failed` stopped the switch, why, and what the
    // names then hold. @returns false, for the switch to return.
    bool failed_at(const std::string& failed, int error, Aftermath then = Aftermath::unchanged) {
        error_number = error;
        name = failed;
        aftermath = then;
        return false;
    }
};

// Puts `ready` under `target` and the target's file under `backup`, then
// syncs the directories; where the file moved aside is not `original`, the
// names are put back. POSIX: exchange, else hard link, else two renames;
// Windows: ReplaceFileW. On failure `failure` tells what the names hold.
[[nodiscard]] bool switch_names(const SwitchPlan& plan, SwitchFailure& failure);

} // namespace platform

#endif

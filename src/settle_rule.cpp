#include "settle_rule.h"

namespace {

using Kind = Step::Kind;
using enum WorkName;

Verdict refused(Refusal why, WorkName culprit) {
    return {{}, why, culprit};
}

bool holds(const Seen& seen, const platform::FileId& id) {
    return seen.present && seen.id == id;
}

// No record of ours: only an unfinished new file of this user's may go.
Verdict without_record(const Scene& scene) {
    if (scene.seen[ready].present) {
        return refused(Refusal::not_shown, WorkName::ready);
    }
    if (scene.seen[link].present) {
        return refused(Refusal::not_shown, WorkName::link);
    }
    Verdict verdict;
    if (scene.seen[part].present) {
        // A partial new file the user's own run began, when no record says
        // more: nothing was ever moved, so nothing but it needs undoing.
        if (!scene.seen[part].mine) {
            return refused(Refusal::not_shown, WorkName::part);
        }
        verdict.steps.push_back({Kind::remove, WorkName::part});
    }
    if (scene.record == Record::cut_short) {
        verdict.steps.push_back({Kind::remove, WorkName::record});
    }
    return verdict;
}

// The finished file under the ready name, as the record tells it: the new
// file before or halfway through the switch, or the original after the
// exchange. @returns false where it is neither, or where no step is safe.
bool settle_ready(const Scene& scene, Verdict& verdict) {
    const Seen& finished = scene.seen[ready];
    if (!finished.present) {
        return true;
    }
    if (finished.id == scene.made) {
        if (holds(scene.seen[target], scene.original)) {
            verdict.steps.push_back({Kind::remove, WorkName::ready}); // never switched
            return true;
        }
        if (!scene.seen[target].present && holds(scene.seen[backup], scene.original)) {
            // Between two renames: the original is the backup, and the new
            // file goes on to the target's name.
            verdict.steps.push_back({Kind::move_no_replace, WorkName::ready, WorkName::target});
            return true;
        }
        return false;
    }
    // After the exchange: the original goes on to the backup's name. Also
    // where the patched target has been renamed or removed since: the
    // record shows the file under the ready name to be the original, which
    // then goes where the record says it belongs, and nothing else moves.
    if (finished.id == scene.original &&
        (holds(scene.seen[target], scene.made) || !scene.seen[target].present)) {
        if (scene.backup_elsewhere && scene.seen[backup].present) {
            verdict.refusal = Refusal::exists;
            verdict.culprit = WorkName::backup;
            return false;
        }
        verdict.steps.push_back({scene.backup_elsewhere ? Kind::move_no_replace : Kind::move,
                                 WorkName::ready, WorkName::backup});
        return true;
    }
    return false;
}

Verdict with_record(const Scene& scene) {
    Verdict verdict;
    if (scene.seen[part].present) {
        if (scene.seen[part].id != scene.made) {
            return refused(Refusal::not_shown, WorkName::part);
        }
        verdict.steps.push_back({Kind::remove, WorkName::part});
    }
    if (scene.seen[link].present) {
        // A second name of the original, which must keep another.
        if (scene.seen[link].id != scene.original || !(holds(scene.seen[target], scene.original) ||
                                                       holds(scene.seen[backup], scene.original))) {
            return refused(Refusal::not_shown, WorkName::link);
        }
        verdict.steps.push_back({Kind::remove, WorkName::link});
    }
    if (!settle_ready(scene, verdict)) {
        return verdict.refusal != Refusal::none ? refused(verdict.refusal, verdict.culprit)
                                                : refused(Refusal::not_shown, WorkName::ready);
    }
    verdict.steps.push_back({Kind::remove, WorkName::record});
    return verdict;
}

} // namespace

Verdict decide(const Scene& scene) {
    switch (scene.record) {
    case Record::ours:
        return with_record(scene);
    case Record::another_run:
        return refused(Refusal::another_run, WorkName::record);
    case Record::not_trusted:
        return refused(Refusal::not_shown, WorkName::record);
    case Record::absent:
    case Record::cut_short:
        break;
    }
    return without_record(scene);
}

#include "settle.h"

#include "platform/entries.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/names.h"
#include "report.h"
#include "run_record.h"
#include "settle_rule.h"

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using platform::Lookup;

// A record is a few hundred bytes; anything longer is not one.
constexpr std::size_t LONGEST_RECORD = 16384;

bool is_mine(const platform::FileInfo& info) {
    const long long user = platform::process_owner();
    return info.kind == platform::FileKind::regular && info.links == 1 &&
           (user < 0 || info.owner == user);
}

// What stands under `name`, and the details the rule asks for. false after
// reporting what could not be looked at.
bool look(const std::string& name, Seen& seen) {
    platform::FileInfo info;
    const Lookup there = platform::entry_details(name, info);
    if (there == Lookup::failed) {
        report_error(name);
        return false;
    }
    seen.present = there == Lookup::found;
    seen.id = info.id;
    seen.mine = seen.present && is_mine(info);
    return true;
}

// Reads the record the user's own file `name` holds, opened as the entry
// looked at. false with errno.
bool read_record(const std::string& name, const platform::FileId& entry, Record& record,
                 RunRecord& says) {
    const platform::File file = platform::open_for_reading(name);
    platform::FileInfo opened;
    if (!file.is_open() || !platform::file_info(file, opened)) {
        return false;
    }
    if (opened.id != entry || opened.size > LONGEST_RECORD) {
        record = Record::not_trusted; // replaced since, or no record of ours
        return true;
    }
    std::string text(static_cast<std::size_t>(opened.size), '\0');
    std::size_t got = 0;
    if (!platform::read_at(file, 0, text.data(), text.size(), got)) {
        return false;
    }
    text.resize(got);
    record = parse_record(text, says) ? Record::ours : Record::cut_short;
    return true;
}

// Whether a whole record is of a run on this very target and backup: the
// same last parts, and the backup in the same directory. false after
// reporting a directory that cannot be looked at.
bool same_run(const RunNames& names, const RunRecord& says, Scene& scene) {
    platform::FileId target_directory;
    platform::FileId backup_directory;
    for (const auto& [name, id] : {std::pair {&names.stored, &target_directory},
                                   std::pair {&names.backup, &backup_directory}}) {
        if (!platform::holding_directory_id(*name, *id)) {
            report_error(platform::directory_part(*name).empty() ? names.target : *name);
            return false;
        }
    }
    scene.backup_elsewhere = backup_directory != target_directory;
    const bool same =
        same_name(says.target, last_part(names.stored), names.folds) &&
        same_name(says.backup, last_part(names.backup), names.folds && !scene.backup_elsewhere) &&
        says.backup_directory == backup_directory;
    if (!same) {
        scene.record = Record::another_run;
    }
    return true;
}

// Looks at every name the rule decides on. false after the line.
bool look_at_scene(const RunNames& names, Scene& scene) {
    for (const WorkNameRow& row : WORK_NAMES) {
        if (row.name != WorkName::record && !look(names[row.name], scene.seen[row.name])) {
            return false;
        }
    }
    const std::string& record_name = names[WorkName::record];
    Seen record;
    if (!look(record_name, record)) {
        return false;
    }
    if (!record.present) {
        scene.record = Record::absent;
        return true;
    }
    if (!record.mine) {
        scene.record = Record::not_trusted;
        return true;
    }
    RunRecord says;
    if (!read_record(record_name, record.id, scene.record, says)) {
        report_error(record_name);
        return false;
    }
    scene.original = says.original;
    scene.made = says.made;
    return scene.record != Record::ours || same_run(names, says, scene);
}

void report_refusal(const RunNames& names, const Verdict& verdict) {
    const std::string& name = names[verdict.culprit];
    switch (verdict.refusal) {
    case Refusal::none:
        break;
    case Refusal::another_run:
        report(name, "left by a run on another name, so not touched");
        break;
    case Refusal::not_shown:
        report(name, "not shown to be what a killed run on this target left, so not touched");
        break;
    case Refusal::exists:
        report_error(name, EEXIST);
        break;
    }
}

bool carry_out(const RunNames& names, const Step& step) {
    const std::string& from = names[step.from];
    const std::string& to = names[step.to];
    bool done = true;
    switch (step.kind) {
    case Step::Kind::remove:
        done = platform::delete_file(from) != platform::Deletion::failed;
        break;
    case Step::Kind::move:
        done = platform::move_file(from, to);
        break;
    case Step::Kind::move_no_replace:
        done = platform::move_file_no_replace(from, to);
        break;
    }
    if (!done) {
        report_error(errno == EEXIST ? to : from);
    }
    return done;
}

// Names an older slotpatch worked under, which this one never settles.
// Found by listing where locked; else only those it can name without.
bool no_older_work_names(const RunNames& names, bool locked) {
    const OlderWorkNames older = older_work_names_for(names.stored);
    std::vector<std::string> found;
    if (locked) {
        if (!platform::names_starting_with(older.stem, found)) {
            report_error(names.target);
            return false;
        }
        std::erase_if(found, [&](const std::string& name) { return !older.is_one(name); });
    } else {
        found = {older.new_file, older.spare};
        for (const std::string* name : {&names.target, &names.backup}) {
            platform::FileId id;
            if (platform::entry_id(*name, id) == Lookup::found) {
                found.push_back(older.ready_for(id));
            }
        }
        std::erase_if(found, [](const std::string& name) {
            platform::FileId id;
            return platform::entry_id(name, id) == Lookup::missing;
        });
    }
    if (!found.empty()) {
        report(found.front(), "work name of an older slotpatch, so not touched");
        return false;
    }
    return true;
}

// Without the lock a work name may be a live run's: the run is refused,
// naming the first that stands.
bool no_work_names(const RunNames& names) {
    for (const WorkNameRow& row : WORK_NAMES) {
        if (!row.beside) {
            continue;
        }
        const std::string& name = names[row.name];
        platform::FileId id;
        const Lookup stands = platform::entry_id(name, id);
        if (stands == Lookup::found) {
            report_error(name, EEXIST);
        } else if (stands == Lookup::failed) {
            report_error(name);
        }
        if (stands != Lookup::missing) {
            return false;
        }
    }
    return true;
}

} // namespace

bool settle_leftovers(const RunNames& names, bool locked) {
    if (!no_older_work_names(names, locked)) {
        return false;
    }
    if (!locked) {
        return no_work_names(names);
    }
    Scene scene;
    if (!look_at_scene(names, scene)) {
        return false;
    }
    const Verdict verdict = decide(scene);
    if (verdict.refusal != Refusal::none) {
        report_refusal(names, verdict);
        return false;
    }
    for (const Step& step : verdict.steps) {
        if (!carry_out(names, step)) {
            return false;
        }
    }
    std::string unsynced;
    if (!verdict.steps.empty() &&
        !platform::sync_directories_of(names.target, names.backup, unsynced)) {
        report_error(platform::directory_part(unsynced).empty() ? names.target : unsynced);
        return false;
    }
    return true;
}

// A run: keeps TARGET's current bytes under its backup name and puts a new
// TARGET in place in which every patch slot's path field holds DEFS_PATH.
// It either completes, with status 0, or fails with one line on standard
// error and status 1 and changes nothing. Its steps, in order, and what
// each name holds meanwhile: docs/architecture.md.
#include "run.h"

#include "derived_names.h"
#include "file_pass.h"
#include "new_file.h"
#include "platform/console.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/names.h"
#include "platform/switch.h"
#include "report.h"
#include "settle.h"
#include "target.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using platform::Lookup;

// False, with the line that says so, for a link that the system's switch
// of names would not move as a link (Windows).
bool not_a_refused_link(const std::string& name) {
    const platform::Answer link = platform::is_refused_link(name);
    if (link == platform::Answer::failed) {
        report_error(name);
    } else if (link == platform::Answer::yes) {
        report(name, "symbolic link or junction, which a run does not replace");
    }
    return link == platform::Answer::no;
}

// True when the last parts of two names in one directory are the same
// name: spelt alike, or alike but for letter case, which a case-blind file
// system takes as one name (elsewhere such twins that are one file are
// taken as one too, to be safe).
bool same_last_part(const std::string& a, const std::string& b) {
    return same_name(last_part(a), last_part(b), true);
}

// True, after the line that says so, for a symbolic link as target that
// leads to the file under the backup name: moved there, the link would
// lead to itself, and the file it led to would be gone.
bool link_leads_to_backup(const std::string& target, const std::string& backup,
                          const platform::FileInfo& info, platform::FileKind entry_kind) {
    platform::FileInfo backup_file;
    if (entry_kind != platform::FileKind::link || !platform::file_info(backup, backup_file) ||
        backup_file.id != info.id) {
        return false;
    }
    report(target, "backup name is the target itself");
    return true;
}

// The name a line gives for a directory that could not be read: the
// directory where the user's name has one, else the name the user gave of
// a file in it, so that no line names a directory the user never typed.
std::string named_for(const std::string& directory, const std::string& target,
                      const std::string& backup) {
    // A name without a directory part lies in ".", which is how the
    // platform names its directory.
    for (const std::string* name : {&target, &backup}) {
        if (platform::directory_part(*name).empty() && directory == ".") {
            return *name;
        }
    }
    return directory;
}

// Where the backup lies from the target; false after the line.
bool backup_placement(const std::string& target, const std::string& backup,
                      platform::Placement& placement) {
    std::string unreadable;
    if (!platform::placement_of(target, backup, placement, unreadable)) {
        report_error(named_for(unreadable, target, backup));
        return false;
    }
    return true;
}

// What the target leads to and its entry, found once more before the
// run opens it. `info` receives what the target leads to, `entry` the
// identity of the target's entry itself. false after the line.
bool target_is_a_file(const std::string& target, platform::FileInfo& info, platform::FileId& entry,
                      platform::FileKind& entry_kind) {
    if (!not_a_refused_link(target)) {
        return false;
    }
    if (!leads_to_a_regular_file(target, info)) {
        return false;
    }
    const Lookup target_there = platform::entry_at(target, entry_kind, entry);
    if (target_there == Lookup::missing) {
        report_error(target, ENOENT); // gone since it was found
    } else if (target_there == Lookup::failed) {
        report_error(target);
    }
    return target_there == Lookup::found;
}

// Everything that must hold before anything is created; reports the first
// that does not. `backup_elsewhere` is set where the backup lies in another
// directory of the same file system.
bool target_can_be_patched(const std::string& target, const std::string& backup,
                           platform::FileInfo& info, platform::FileId& entry,
                           bool& backup_elsewhere) {
    platform::FileKind entry_kind {};
    if (!target_is_a_file(target, info, entry, entry_kind) || !not_a_refused_link(backup)) {
        return false;
    }
    platform::FileKind backup_kind {};
    platform::FileId backup_entry;
    const Lookup backup_there = platform::entry_at(backup, backup_kind, backup_entry);
    if (backup_there == Lookup::failed) {
        report_error(backup);
        return false;
    }
    if (backup_there == Lookup::found && backup_kind == platform::FileKind::directory) {
        report_error(backup, EISDIR);
        return false;
    }
    platform::Placement placement {};
    if (!backup_placement(target, backup, placement)) {
        return false;
    }
    backup_elsewhere = placement == platform::Placement::other_directory;
    switch (placement) {
    case platform::Placement::same_directory:
        // Replacing the backup would remove the target's own name. Another
        // name of the same file (a hard link, or what a killed switch left)
        // is replaced like any older backup.
        if (backup_there == Lookup::found && backup_entry == entry &&
            same_last_part(target, backup)) {
            report(target, "backup name is the target itself");
            return false;
        }
        return !(backup_there == Lookup::found &&
                 link_leads_to_backup(target, backup, info, entry_kind));
    case platform::Placement::other_file_system:
        // The original could not get there by a rename.
        report_error(backup, EXDEV);
        return false;
    case platform::Placement::other_directory:
        break;
    }
    if (backup_there == Lookup::found) {
        // Not ours to replace: it need not be a backup of this target.
        report_error(backup, EEXIST);
        return false;
    }
    switch (platform::is_relative_link(target)) {
    case platform::Answer::no:
        return true;
    case platform::Answer::yes:
        report(target,
               "relative symbolic link whose backup " + backup + " would lie in another directory");
        return false;
    case platform::Answer::failed:
        report_error(target);
        return false;
    }
    return false;
}

// Reports how the pass failed, if it did.
bool pass_succeeded(const PatchResult& result, const std::string& target, std::size_t defs_size,
                    std::FILE* notices) {
    switch (result.status) {
    case PatchStatus::ok:
        break;
    case PatchStatus::read_error:
    case PatchStatus::write_error:
        report_error(target, result.error_number);
        return false;
    case PatchStatus::notice_error:
        report_error("stdout", result.error_number);
        return false;
    case PatchStatus::cut_short:
        report(target, "patch slot cut short by end of file");
        return false;
    case PatchStatus::too_long:
        report(target, "path too long for the patch slot at offset " +
                           std::to_string(result.slot_offset) + ": " +
                           std::to_string(defs_size + 1) + " bytes with its NUL, room for " +
                           std::to_string(result.room));
        return false;
    }
    // The run counts as completed only once the notices are out too.
    if (std::fflush(notices) != 0) {
        report_error("stdout");
        return false;
    }
    return true;
}

// Runs the pass and checks that what it read was the target throughout.
bool write_patched(const Target& original, const platform::File& out, std::string_view defs_path) {
    std::FILE* const notices = platform::notice_stream();
    const PatchResult result = patch_file(original.file(), out, original.opened().size,
                                          original.opened().allocation_unit, defs_path, notices);
    // A target changed under the pass explains a read that failed or ended
    // inside a slot better than the pass itself can.
    const bool read_side = result.status == PatchStatus::ok ||
                           result.status == PatchStatus::read_error ||
                           result.status == PatchStatus::cut_short;
    if (read_side && !original.unchanged()) {
        return false;
    }
    return pass_succeeded(result, original.name(), defs_path.size(), notices);
}

// The lock of the directories; false after the line that says why not.
bool lock_directories(const std::string& target, const std::string& backup, bool& locked) {
    std::string directory;
    const platform::LockResult lock = platform::lock_for_run(target, backup, directory);
    locked = lock == platform::LockResult::locked;
    switch (lock) {
    case platform::LockResult::locked:
    case platform::LockResult::not_possible:
        return true;
    case platform::LockResult::held_elsewhere:
        report(directory, "locked by another process for " +
                              std::to_string(platform::LOCK_WAIT_SECONDS) + " seconds");
        return false;
    case platform::LockResult::failed:
        break;
    }
    // A directory that is not there means a target that is not there;
    // running out of descriptors or memory is no fault of a directory the
    // user never named.
    const bool targets = errno == ENOENT || errno == ENOTDIR || errno == EMFILE ||
                         errno == ENFILE || errno == ENOMEM;
    report_error(targets ? target : named_for(directory, target, backup));
    return false;
}

// False, after the line, where TARGET's directory refuses what the run
// does there: it could neither move TARGET nor remove what it made. Asked
// before anything is made, since nothing made there could go again.
bool directory_allows_the_run(const std::string& target) {
    switch (platform::directory_rule(target)) {
    case platform::DirectoryRule::none:
        return true;
    case platform::DirectoryRule::append_only:
        report(target, "its directory is append-only, so no name in it can be replaced");
        return false;
    case platform::DirectoryRule::immutable:
        report(target, "its directory is immutable, so no name in it can be made or replaced");
        return false;
    }
    return false;
}

// The names a run works under, and how its directory takes letter case.
bool run_names(const std::string& target, const std::string& stored, const std::string& backup,
               RunNames& names) {
    const platform::Answer folds = platform::folds_letter_case(stored);
    if (folds == platform::Answer::failed) {
        report_error(target);
        return false;
    }
    names = {target, stored, backup, work_names_for(stored, folds == platform::Answer::yes),
             folds == platform::Answer::yes};
    return true;
}

// What the record of this run says: this target and backup, and the
// original as read (the new file's identity is NewFile's to add).
bool record_for(const RunNames& names, const platform::FileId& original, RunRecord& record) {
    if (!platform::holding_directory_id(names.backup, record.backup_directory)) {
        report_error(names.backup);
        return false;
    }
    record.target = last_part(names.stored);
    record.backup = last_part(names.backup);
    record.original = original;
    return true;
}

} // namespace

int run(const std::string& target, std::string_view defs_path) {
    // The names made from the target's are made from its parts as the file
    // system spells them (Windows: long names, letter case); messages name
    // the target as typed.
    const std::string stored_name = platform::name_as_stored(target);
    const std::string backup = make_backup_name(stored_name);
    // Everything is checked under the lock, so that a run waiting for
    // another one sees the files as that one left them.
    bool locked = false;
    RunNames names;
    if (!lock_directories(target, backup, locked) || !directory_allows_the_run(target) ||
        !run_names(target, stored_name, backup, names) || !settle_leftovers(names, locked)) {
        return FAILURE;
    }
    platform::FileInfo info;
    platform::FileId entry;
    bool backup_elsewhere = false;
    RunRecord record;
    if (!target_can_be_patched(target, backup, info, entry, backup_elsewhere) ||
        !record_for(names, entry, record)) {
        return FAILURE;
    }
    Target original(target);
    NewFile out;
    if (!original.open(info, entry) || !out.create(names[WorkName::part], target) ||
        !out.record(names[WorkName::record], record, target) ||
        !write_patched(original, out.file(), defs_path) || !out.finish(original)) {
        return FAILURE;
    }
    original.close_unless_leased();
    const platform::SwitchPlan plan {
        target, backup, names[WorkName::ready], names[WorkName::link], names[WorkName::record],
        entry,  locked, backup_elsewhere};
    if (!out.make_ready(plan.ready, target) || !original.still_the_file_read()) {
        return FAILURE;
    }
    original.let_go();
    return out.commit(plan) ? EXIT_SUCCESS : FAILURE;
}

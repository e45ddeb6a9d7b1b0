// A run: keeps TARGET's current bytes under its backup name and puts a new
// TARGET in place in which every patch slot's path field holds DEFS_PATH.
// It either completes, with status 0, or fails with one line on standard
// error and status 1 and changes nothing.
//
// The steps, and what each name holds meanwhile (NEW, READY and SPARE are
// names in TARGET's directory made from TARGET's name:
// .slotpatch-<digest>.new, .slotpatch-<digest>.<id of the original>.ready
// and .slotpatch-<digest>.old):
//
//   settle  lock the directories; finish or undo what a killed run left
//           under the work names (only while locked; see WorkNames).
//   check   look at TARGET, BACKUP and where BACKUP lies.
//                                         TARGET: original  BACKUP: older
//   write   open TARGET, watch it for writes, create NEW; the pass fills
//           NEW; TARGET and NEW are synced, NEW gets what TARGET
//           carries and is closed.        NEW: partial, then complete
//   ready   rename NEW to READY.          READY: complete
//   look    TARGET is still the file read, unwritten.
//   switch  the first the file system offers (platform.h):
//           exchange READY and TARGET     TARGET: patched  READY: original
//           rename READY over BACKUP      BACKUP: original (older gone)
//         or link TARGET to SPARE, rename SPARE over BACKUP, READY over
//           TARGET; or rename TARGET over BACKUP, READY over TARGET (in
//           between, TARGET names nothing);
//           sync the directories.
//
// A failure or an interrupt before the switch deletes NEW or READY and
// changes nothing else; an interrupt during the switch waits until it is
// done. A run killed outright (kill -9, power loss) leaves TARGET with the
// complete original or the complete patch (or, between two renames,
// nothing, with the original under BACKUP), and BACKUP with the older
// backup or the original; the next run settles the work names it left.
#include "run.h"

#include "file_pass.h"
#include "names.h"
#include "new_file.h"
#include "platform.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::Lookup;

// entry_id, reporting a failure.
Lookup entry_or_report(const std::string& name, platform::FileId& id) {
    const Lookup there = platform::entry_id(name, id);
    if (there == Lookup::failed) {
        report_error(name);
    }
    return there;
}

// What stands under the target's and the backup's names now.
struct Standing {
    Lookup target = Lookup::missing;
    Lookup backup = Lookup::missing;
    platform::FileId target_id;
    platform::FileId backup_id;
};

// false after reporting what could not be looked at.
bool look_at(const std::string& target, const std::string& backup, Standing& now) {
    now.target = entry_or_report(target, now.target_id);
    now.backup =
        now.target == Lookup::failed ? Lookup::failed : entry_or_report(backup, now.backup_id);
    return now.backup != Lookup::failed;
}

// One name a killed run left, finished or undone: the original is never
// lost. `changed` is set when a name moved or went.
bool settle_leftover(const std::string& name, const std::string& target, const std::string& backup,
                     const WorkNames& names, bool& changed) {
    platform::FileId own;
    const Lookup there = entry_or_report(name, own);
    if (there != Lookup::found) {
        return there == Lookup::missing;
    }
    Standing now;
    if (!look_at(target, backup, now)) {
        return false;
    }
    platform::FileId original;
    std::string to;
    if (name == names.new_file) {
        // Unfinished, or finished but never switched: the target is as it was.
    } else if (name == names.spare) {
        // A second name of the original, made on the way to the backup.
        if (!(now.target == Lookup::found && own == now.target_id) &&
            !(now.backup == Lookup::found && own == now.backup_id)) {
            report_error(name, EEXIST); // not ours to remove
            return false;
        }
    } else if (!names.ready_id(name, own.volume, original)) {
        return true; // not a name a run makes
    } else if (own == original) {
        // The original itself, after the exchange that put the new file
        // under the target name: it goes on to the backup name, or back.
        to = now.target == Lookup::found ? backup : target;
    } else if (now.target == Lookup::missing && now.backup == Lookup::found &&
               now.backup_id == original) {
        // The new file, after the original had taken the backup name:
        // the switch is finished.
        to = target;
    }
    if (!to.empty()) {
        if (!platform::move_file(name, to)) {
            report_error(name);
            return false;
        }
    } else if (platform::delete_file(name) == platform::Deletion::failed) {
        report_error(name);
        return false;
    }
    changed = true;
    return true;
}

// Without the lock, a work name may be a live run's: the run is refused,
// naming the first that stands. The directory may not be listed, so these
// are the names a run on this target can leave.
bool no_stray_work_names(const WorkNames& names, const Standing& now) {
    std::vector<std::string> leftovers = {names.new_file, names.spare};
    for (const auto& [there, id] :
         {std::pair {now.target, now.target_id}, {now.backup, now.backup_id}}) {
        if (there == Lookup::found) {
            leftovers.push_back(names.ready_for(id));
        }
    }
    for (const std::string& name : leftovers) {
        platform::FileId id;
        const Lookup stands = entry_or_report(name, id);
        if (stands == Lookup::found) {
            report_error(name, EEXIST);
        }
        if (stands != Lookup::missing) {
            return false;
        }
    }
    return true;
}

// Finishes or undoes what a run killed outright (kill -9, power loss) left
// beside the target. Only while locked; else see no_stray_work_names.
bool settle_killed_run(const std::string& target, const std::string& backup, const WorkNames& names,
                       bool locked) {
    Standing now;
    if (!look_at(target, backup, now)) {
        return false;
    }
    if (!locked) {
        return no_stray_work_names(names, now);
    }
    std::vector<std::string> leftovers;
    if (!platform::names_starting_with(names.stem, leftovers)) {
        report_error(target);
        return false;
    }
    bool changed = false;
    for (const std::string& name : leftovers) {
        if (!settle_leftover(name, target, backup, names, changed)) {
            return false;
        }
    }
    if (!changed) {
        return true;
    }
    for (const std::string* name : {&target, &backup}) {
        if (!platform::sync_directory_of(*name)) {
            report_error(platform::directory_part(*name).empty() ? target : *name);
            return false;
        }
        if (platform::directory_part(target) == platform::directory_part(backup)) {
            break; // one directory
        }
    }
    return true;
}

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
    const std::string_view x = std::string_view(a).substr(platform::directory_part(a).size());
    const std::string_view y = std::string_view(b).substr(platform::directory_part(b).size());
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(p) == lower(q);
    });
}

// Everything that must hold before anything is created; reports the first
// that does not. `info` receives what the target leads to, `entry` the
// identity of the target's entry itself.
bool target_can_be_patched(const std::string& target, const std::string& backup,
                           platform::FileInfo& info, platform::FileId& entry) {
    if (!not_a_refused_link(target)) {
        return false;
    }
    if (!platform::file_info(target, info)) {
        report_error(target);
        return false;
    }
    if (info.kind == platform::FileKind::directory) {
        report_error(target, EISDIR);
        return false;
    }
    if (info.kind != platform::FileKind::regular) {
        // Reading a device or a FIFO may never end, and replacing one could
        // break the system.
        report(target, "not a regular file");
        return false;
    }
    const Lookup target_there = entry_or_report(target, entry);
    if (target_there == Lookup::missing) {
        report_error(target, ENOENT); // gone since it was looked at
    }
    if (target_there != Lookup::found) {
        return false;
    }
    if (!not_a_refused_link(backup)) {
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
    std::string unreadable;
    if (!platform::placement_of(target, backup, placement, unreadable)) {
        report_error(unreadable);
        return false;
    }
    switch (placement) {
    case platform::Placement::same_directory: {
        // Replacing the backup would remove the target's own name. Another
        // name of the same file (a hard link, or what a killed switch left)
        // is replaced like any older backup.
        if (backup_there == Lookup::found && backup_entry == entry &&
            same_last_part(target, backup)) {
            report(target, "backup name is the target itself");
            return false;
        }
        return true;
    }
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

// Opens what the target leads to, watches it for writes, and checks that
// it is the file looked at before, not one put there meanwhile.
platform::File open_target(const std::string& target, const platform::FileInfo& looked_at,
                           platform::FileInfo& opened, platform::WriteWatch& watch) {
    platform::File in = platform::open_for_reading(target);
    if (!in.is_open()) {
        report_error(target);
        return in;
    }
    // Watched before it is described: no write falls between the two.
    watch.start(in);
    if (!platform::file_info(in, opened)) {
        report_error(target);
    } else if (opened.id != looked_at.id || opened.kind != platform::FileKind::regular) {
        report(target, "changed during the run");
    } else {
        return in;
    }
    return platform::File();
}

// True when a file looks as it did: a write moves the size or the times
// on, where the file system's clock is fine enough to tell.
bool same_stamp(const platform::FileInfo& a, const platform::FileInfo& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// True when the file read is still what the target name leads to, with the
// size and times it had when it was opened: nobody wrote to it meanwhile.
bool target_unchanged(const platform::File& in, const std::string& target,
                      const platform::FileInfo& before) {
    platform::FileInfo after;
    platform::FileInfo named;
    if (!platform::file_info(in, after)) {
        report_error(target);
        return false;
    }
    if (!same_stamp(after, before) || !platform::file_info(target, named) ||
        named.id != before.id) {
        report(target, "changed during the run");
        return false;
    }
    return true;
}

// The last look before the switch, after every sync: the target's entry and
// the file it leads to are the ones read, unwritten since.
bool still_the_file_read(const std::string& target, const platform::FileInfo& opened,
                         const platform::FileId& entry, const platform::WriteWatch& watch) {
    platform::FileInfo named;
    platform::FileId entry_now;
    if (watch.saw_write() || !platform::file_info(target, named) || named.id != opened.id ||
        !same_stamp(named, opened) || platform::entry_id(target, entry_now) != Lookup::found ||
        entry_now != entry) {
        report(target, "changed during the run");
        return false;
    }
    return true;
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
bool write_patched(const platform::File& in, const platform::File& out, const std::string& target,
                   const platform::FileInfo& opened, std::string_view defs_path) {
    std::FILE* const notices = platform::notice_stream();
    const PatchResult result =
        patch_file(in, out, opened.size, opened.block_size, defs_path, notices);
    // A target changed under the pass explains a read that failed or ended
    // inside a slot better than the pass itself can.
    const bool read_side = result.status == PatchStatus::ok ||
                           result.status == PatchStatus::read_error ||
                           result.status == PatchStatus::cut_short;
    if (read_side && !target_unchanged(in, target, opened)) {
        return false;
    }
    return pass_succeeded(result, target, defs_path.size(), notices);
}

// The target and the new file written, synced and closed; the new file has
// what the target carries. false after reporting the first failure.
bool write_new_file(platform::File& in, NewFile& out, const std::string& target,
                    const platform::FileInfo& opened, std::string_view defs_path) {
    bool ok = write_patched(in, out.file(), target, opened, defs_path);
    // The original becomes the backup: its bytes must be on the device
    // before an older backup gives way to it.
    if (ok && !platform::sync_read_file(in)) {
        report_error(target);
        ok = false;
    }
    ok = ok && out.take_over(in, opened, target);
    // Closed before the switch: Windows does not replace a file that is
    // open. An error closing a file only read changes nothing.
    in.close();
    // Closed whatever happened, so that it can be deleted everywhere.
    const bool written = platform::sync_and_close(out.file());
    if (ok && !written) {
        report_error(target);
        ok = false;
    }
    return ok;
}

} // namespace

int run(const std::string& target, std::string_view defs_path) {
    // The names made from the target's are made from its parts as the file
    // system spells them (Windows: long names, letter case); messages name
    // the target as typed.
    const std::string stored_name = platform::name_as_stored(target);
    const std::string backup = make_backup_name(stored_name);
    // Everything is looked at under the lock, so that a run waiting for
    // another one sees the files as that one left them.
    std::string unlockable;
    const platform::LockResult lock = platform::lock_for_run(target, backup, unlockable);
    if (lock == platform::LockResult::failed) {
        // A directory that is not there means a target that is not there;
        // running out of descriptors or memory is no fault of a directory
        // the user never named.
        const bool targets = errno == ENOENT || errno == ENOTDIR || errno == EMFILE ||
                             errno == ENFILE || errno == ENOMEM;
        report_error(targets ? target : unlockable);
        return FAILURE;
    }
    const bool locked = lock == platform::LockResult::locked;
    const WorkNames names = work_names_for(stored_name);
    if (!settle_killed_run(target, backup, names, locked)) {
        return FAILURE;
    }
    platform::FileInfo info;
    platform::FileId entry;
    if (!target_can_be_patched(target, backup, info, entry)) {
        return FAILURE;
    }
    platform::FileInfo opened;
    platform::WriteWatch watch;
    platform::File in = open_target(target, info, opened, watch);
    if (!in.is_open()) {
        return FAILURE;
    }
    NewFile out;
    if (!out.create(names.new_file, target) ||
        !write_new_file(in, out, target, opened, defs_path)) {
        return FAILURE;
    }
    const platform::SwitchPlan plan {target,      backup, names.ready_for(entry),
                                     names.spare, entry,  locked};
    if (!out.make_ready(plan.ready, target) || !still_the_file_read(target, opened, entry, watch) ||
        !out.commit(plan)) {
        return FAILURE;
    }
    return EXIT_SUCCESS;
}

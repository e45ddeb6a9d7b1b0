// The switch as one ReplaceFileW, with what Wine's ReplaceFileW leaves out
// done here, and the names put back where it stops early.
#include "platform/entries.h"
#include "platform/support_windows.h"
#include "platform/switch.h"

#include <cerrno>
#include <utility>

namespace platform {

using namespace windows;

namespace {

// The attributes a file keeps across a run.
constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool record(SwitchFailure& failure, const std::string& name, int error_number,
            Aftermath aftermath = Aftermath::unchanged) {
    failure.error_number = error_number;
    failure.name = name;
    failure.aftermath = aftermath;
    return false;
}

// Which file ReplaceFileW could not move after it failed with `error`: its
// own codes say only which step failed. @returns false when none is in the
// way (any more); then the failed step names the ready file or the target.
bool find_culprit(const SwitchPlan& plan, const std::wstring& wide_target,
                  const std::wstring& wide_backup, const std::wstring& wide_ready, DWORD error,
                  std::string& name, int& error_number, DWORD& culprit_error) {
    culprit_error = error;
    // A directory under the backup name first.
    const DWORD backup_attributes = attributes_at(wide_backup);
    if (backup_attributes != INVALID_FILE_ATTRIBUTES &&
        (backup_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        name = plan.backup;
        error_number = EISDIR;
        return true;
    }
    // Then the first file that cannot be opened for deleting (in use without
    // delete sharing, or not ours to change), then an older backup or a ready
    // file that is open at all: Windows replaces no open file, whatever its
    // sharing, and ReplaceFileW takes the ready file for itself alone.
    struct Look {
        const std::string* narrow;
        const std::wstring* wide;
        DWORD sharing;
    };
    constexpr DWORD ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const Look looks[] = {{&plan.backup, &wide_backup, ALL},
                          {&plan.target, &wide_target, ALL},
                          {&plan.ready, &wide_ready, ALL},
                          {&plan.backup, &wide_backup, 0},
                          {&plan.ready, &wide_ready, 0}};
    for (const Look& look : looks) {
        const File file =
            file_of(CreateFileW(look.wide->c_str(), DELETE, look.sharing, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.is_open() && !missing_error(GetLastError())) {
            culprit_error = GetLastError();
            name = *look.narrow;
            error_number = errno_from_win32(culprit_error);
            return true;
        }
    }
    const bool ready_stuck =
        error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
    name = ready_stuck ? plan.ready : plan.target;
    error_number = errno_from_win32(error);
    return false;
}

// True when the entry `wide` itself is the regular file `id`; false when
// nothing is there or it cannot be looked at.
bool entry_is(const std::wstring& wide, const FileId& id) {
    const File file = open_wide_to_look(wide, true);
    FileInfo info;
    return file.is_open() && info_of(file.native(), info) && info.kind == FileKind::regular &&
           info.id == id;
}

} // namespace

bool switch_names(const SwitchPlan& plan, SwitchFailure& failure) {
    // ReplaceFileW switches in one call: the target's file takes the backup
    // name, over an older backup, and the ready file the target name, with
    // (on Windows itself) the target's attributes, security descriptor and
    // streams. Inside are two renames, and between them the target name
    // names nothing: a run killed then leaves the original under the backup
    // name and the ready file for the next run, which finishes the switch.
    // Wine's ReplaceFileW is two MoveFileEx calls, and gives the new file
    // none of the target's attributes or security: these are set here for
    // both. No spare name is needed.
    failure = {};
    std::wstring wide_target;
    std::wstring wide_backup;
    std::wstring wide_ready;
    for (const auto& [narrow, wide] :
         {std::pair {&plan.target, &wide_target}, std::pair {&plan.backup, &wide_backup},
          std::pair {&plan.ready, &wide_ready}}) {
        if (!system_name(*narrow, *wide)) {
            return record(failure, *narrow, errno);
        }
    }
    const DWORD target_attributes = attributes_at(wide_target);
    if (target_attributes == INVALID_FILE_ATTRIBUTES) {
        return record(failure, plan.target, errno_from_win32(GetLastError()));
    }
    FileInfo older;
    const Lookup older_there = entry_info(plan.backup, older);
    if (older_there == Lookup::failed) {
        return record(failure, plan.backup, errno);
    }
    const bool older_found = older_there == Lookup::found;
    // Another name of the original under the backup name (a hard link): Wine
    // would rename the target onto it by doing nothing, then find the target
    // name taken. That name goes for the switch (the file stays under the
    // target's), and comes back if the switch does not happen.
    const bool older_is_original = older_found && older.kind == FileKind::regular &&
                                   older.id == plan.original &&
                                   !same_ignoring_case(wide_backup, wide_target.c_str());
    const DWORD kept = target_attributes & KEPT_ATTRIBUTES;
    const bool read_only = (kept & FILE_ATTRIBUTE_READONLY) != 0;
    // ReplaceFileW takes neither a read-only target nor a read-only new file,
    // and Windows (not Wine) replaces no read-only older backup: the
    // attribute is cleared for the switch only. The new file takes it after
    // the switch, the rest now; its archive bit stays set, its content new.
    if (!set_attributes(wide_ready,
                        (kept & ~DWORD {FILE_ATTRIBUTE_READONLY}) | FILE_ATTRIBUTE_ARCHIVE)) {
        return record(failure, plan.ready, errno_from_win32(GetLastError()));
    }
    const DWORD older_attributes =
        older_is_original ? INVALID_FILE_ATTRIBUTES : attributes_at(wide_backup);
    const bool older_read_only = older_attributes != INVALID_FILE_ATTRIBUTES &&
                                 (older_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                                 (older_attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (older_read_only &&
        !set_attributes(wide_backup, older_attributes & ~DWORD {FILE_ATTRIBUTE_READONLY})) {
        return record(failure, plan.backup, errno_from_win32(GetLastError()));
    }
    const auto restore_older = [&] {
        if (older_read_only) {
            set_attributes(wide_backup, older_attributes);
        }
    };
    if (read_only &&
        !set_attributes(wide_target, target_attributes & ~DWORD {FILE_ATTRIBUTE_READONLY})) {
        const DWORD error = GetLastError();
        restore_older();
        return record(failure, plan.target, errno_from_win32(error));
    }
    const auto restore_target = [&] {
        if (read_only) {
            set_attributes(wide_target, target_attributes);
        }
    };
    // Taken away only now, with nothing left to fail before ReplaceFileW.
    if (older_is_original && delete_file(plan.backup) == Deletion::failed) {
        const int error_number = errno;
        restore_target();
        return record(failure, plan.backup, error_number);
    }
    // After a failure with the original under the target name: the name
    // taken away above is put back. true when the older backup is as it was.
    const auto older_kept = [&] {
        return older_is_original &&
               CreateHardLinkW(wide_backup.c_str(), wide_target.c_str(), nullptr) != 0;
    };

    // A program that opens a file for a moment (a virus scanner looking at
    // the new file) can stop ReplaceFileW. Where it moved nothing, it is tried
    // again: while a file is held, for about 3 seconds (BriefHold), and a few
    // times where nothing is in the way any more. One that stopped halfway
    // (ERROR_UNABLE_TO_MOVE_REPLACEMENT and _2: the original may be under the
    // backup name already) is not tried again.
    constexpr int ATTEMPTS = 3;
    BriefHold hold;
    int quick_tries = 1;     // with nothing in the way
    bool older_lost = false; // an attempt stopped between the renames
    for (;;) {
        if (ReplaceFileW(wide_target.c_str(), wide_ready.c_str(), wide_backup.c_str(),
                         REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                         nullptr)) {
            break;
        }
        const DWORD error = GetLastError();
        DWORD culprit_error = error;
        const bool in_the_way = find_culprit(plan, wide_target, wide_backup, wide_ready, error,
                                             failure.name, failure.error_number, culprit_error);
        bool halfway = error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
                       error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
        FileInfo now;
        FileInfo moved;
        const Lookup target_there = entry_info(plan.target, now);
        const Lookup backup_there =
            target_there == Lookup::missing ? entry_info(plan.backup, moved) : Lookup::missing;
        const bool older_there_still = older_found && !older_is_original && !older_lost;
        if (backup_there == Lookup::found && (!older_there_still || moved.id != older.id)) {
            // Stopped between its renames (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2):
            // the target's file is under the backup name, the older backup
            // gone, the target name free, the ready file where it was. The
            // file goes back.
            failure.target_changed = moved.id != plan.original;
            if (!MoveFileExW(wide_backup.c_str(), wide_target.c_str(), MOVEFILE_WRITE_THROUGH)) {
                // The original stays under the backup name, the ready file
                // beside it: the next run finishes the switch.
                failure.name = plan.backup;
                failure.error_number = errno_from_win32(GetLastError());
                failure.aftermath = Aftermath::target_missing;
                return false;
            }
            older_lost = older_found;
            halfway = true;
        }
        if (!halfway && !failure.target_changed) {
            // A file held, or a hold that has just ended: the violation
            // itself says so.
            if (hold.wait_after(culprit_error)) {
                continue;
            }
            if (!in_the_way && quick_tries < ATTEMPTS) {
                Sleep(static_cast<DWORD>(20 * quick_tries));
                ++quick_tries;
                continue;
            }
        }
        restore_target();
        if (!older_lost) {
            restore_older();
        }
        if ((older_lost || older_is_original) && !older_kept()) {
            failure.aftermath = older_found ? Aftermath::backup_lost : Aftermath::unchanged;
        }
        return false;
    }

    failure = {};
    if (!entry_is(wide_backup, plan.original)) {
        // Another file took the target name after the last look, and went to
        // the backup name in its place: it gets the target name back, over
        // the new file, which would go anyway. The older backup it replaced
        // is gone.
        failure.target_changed = true;
        failure.name = plan.target;
        if (MoveFileExW(wide_backup.c_str(), wide_target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            failure.aftermath = older_found ? Aftermath::backup_lost : Aftermath::unchanged;
            return false;
        }
        // The names stay switched around the other file: the target is
        // patched, and the backup holds what stood under the target name last.
        failure.error_number = errno_from_win32(GetLastError());
        failure.aftermath = Aftermath::switched;
        return false;
    }
    if (read_only && !(set_attributes(wide_target, kept | FILE_ATTRIBUTE_ARCHIVE) &&
                       set_attributes(wide_backup, target_attributes))) {
        // Switched, but the patched target is not read-only as the original
        // was.
        return record(failure, plan.target, errno_from_win32(GetLastError()), Aftermath::switched);
    }
    if (!plan.record.empty() && delete_file(plan.record) == Deletion::failed) {
        return record(failure, plan.record, errno, Aftermath::record_left);
    }
    return true;
}

} // namespace platform

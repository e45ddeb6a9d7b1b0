// The switch as one ReplaceFileW, with what Wine's ReplaceFileW leaves out
// done here, and the names put back where it stops early.
#include "platform/brief_hold_windows.h"
#include "platform/entries.h"
#include "platform/entry_windows.h"
#include "platform/error_windows.h"
#include "platform/handle_windows.h"
#include "platform/switch.h"
#include "platform/system_name_windows.h"

#include <cerrno>
#include <utility>

#include <windows.h>

namespace platform {

using namespace windows;

namespace {

// The attributes a file keeps across a run.
constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Stopped halfway (ERROR_UNABLE_TO_MOVE_REPLACEMENT and _2): the original
// may be under the backup name already.
bool stopped_halfway(DWORD error) {
    return error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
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
    name = stopped_halfway(error) ? plan.ready : plan.target;
    error_number = errno_from_win32(error);
    return false;
}

// True when the entry `wide` itself is the regular file `id`; false when
// nothing is there or it cannot be looked at.
bool is_regular_file_with_id(const std::wstring& wide, const FileId& id) {
    const File file = open_wide_to_look(wide, true);
    FileInfo info;
    return file.is_open() && info_of(file.native(), info) && info.kind == FileKind::regular &&
           info.id == id;
}

// The three names in the system's spelling.
struct WideNames {
    std::wstring target;
    std::wstring backup;
    std::wstring ready;
};

bool wide_names(const SwitchPlan& plan, WideNames& wide, SwitchFailure& failure) {
    for (const auto& [narrow, system] :
         {std::pair {&plan.target, &wide.target}, std::pair {&plan.backup, &wide.backup},
          std::pair {&plan.ready, &wide.ready}}) {
        if (!system_name(*narrow, *system)) {
            return failure.failed_at(*narrow, errno);
        }
    }
    return true;
}

// What stood under the names before the switch.
struct Before {
    DWORD target_attributes = 0;
    DWORD kept = 0; // the target's attributes a file keeps across a run
    bool read_only = false;
    bool older_found = false; // an older backup
    FileInfo older;
    // Another name of the original under the backup name (a hard link): Wine
    // would rename the target onto it by doing nothing, then find the target
    // name taken. That name goes for the switch (the file stays under the
    // target's), and comes back if the switch does not happen.
    bool older_is_original = false;
};

bool look_before(const SwitchPlan& plan, const WideNames& wide, Before& before,
                 SwitchFailure& failure) {
    before.target_attributes = attributes_at(wide.target);
    if (before.target_attributes == INVALID_FILE_ATTRIBUTES) {
        return failure.failed_at(plan.target, errno_from_win32(GetLastError()));
    }
    const Lookup older_there = entry_info(plan.backup, before.older);
    if (older_there == Lookup::failed) {
        return failure.failed_at(plan.backup, errno);
    }
    before.older_found = older_there == Lookup::found;
    before.older_is_original = before.older_found && before.older.kind == FileKind::regular &&
                               before.older.id == plan.original &&
                               !same_ignoring_case(wide.backup, wide.target.c_str());
    before.kept = before.target_attributes & KEPT_ATTRIBUTES;
    before.read_only = (before.kept & FILE_ATTRIBUTE_READONLY) != 0;
    return true;
}

// A read-only attribute cleared for the switch only: put back when the
// switch does not happen, unless let go.
class ReadOnlyCleared {
public:
    ReadOnlyCleared() = default;
    ReadOnlyCleared(const ReadOnlyCleared&) = delete;
    ReadOnlyCleared& operator=(const ReadOnlyCleared&) = delete;
    ~ReadOnlyCleared() {
        restore();
    }

    // Clears it on `wide`, which has `attributes`. false with GetLastError().
    bool clear(const std::wstring& wide, DWORD attributes) {
        if (!set_attributes(wide, attributes & ~DWORD {FILE_ATTRIBUTE_READONLY})) {
            return false;
        }
        wide_ = &wide;
        attributes_ = attributes;
        return true;
    }
    void restore() {
        if (wide_ != nullptr) {
            set_attributes(*wide_, attributes_);
            wide_ = nullptr;
        }
    }
    void let_go() {
        wide_ = nullptr;
    }

private:
    const std::wstring* wide_ = nullptr;
    DWORD attributes_ = 0;
};

// The target's is put back before the older backup's.
struct Cleared {
    ReadOnlyCleared older;
    ReadOnlyCleared target;

    void let_go() {
        target.let_go();
        older.let_go();
    }
};

// ReplaceFileW takes neither a read-only target nor a read-only new file,
// and Windows (not Wine) replaces no read-only older backup: the attribute
// is cleared for the switch only. The new file takes it after the switch,
// the rest now; its archive bit stays set, its content new.
bool make_way(const SwitchPlan& plan, const WideNames& wide, const Before& before, Cleared& cleared,
              SwitchFailure& failure) {
    if (!set_attributes(wide.ready, (before.kept & ~DWORD {FILE_ATTRIBUTE_READONLY}) |
                                        FILE_ATTRIBUTE_ARCHIVE)) {
        return failure.failed_at(plan.ready, errno_from_win32(GetLastError()));
    }
    const DWORD older_attributes =
        before.older_is_original ? INVALID_FILE_ATTRIBUTES : attributes_at(wide.backup);
    const bool older_read_only = older_attributes != INVALID_FILE_ATTRIBUTES &&
                                 (older_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                                 (older_attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (older_read_only && !cleared.older.clear(wide.backup, older_attributes)) {
        return failure.failed_at(plan.backup, errno_from_win32(GetLastError()));
    }
    if (before.read_only && !cleared.target.clear(wide.target, before.target_attributes)) {
        return failure.failed_at(plan.target, errno_from_win32(GetLastError()));
    }
    // Taken away only now, with nothing left to fail before ReplaceFileW.
    if (before.older_is_original && delete_file(plan.backup) == Deletion::failed) {
        return failure.failed_at(plan.backup, errno);
    }
    return true;
}

bool replace(const WideNames& wide) {
    return ReplaceFileW(wide.target.c_str(), wide.ready.c_str(), wide.backup.c_str(),
                        REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                        nullptr) != 0;
}

enum class PutBack { not_needed, done, failed };

// After a failed replace that stopped between its renames
// (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2): the target's file is under the
// backup name, the older backup gone, the target name free, the ready file
// where it was. The file goes back.
PutBack put_back_half_done(const SwitchPlan& plan, const WideNames& wide, const Before& before,
                           bool older_lost, SwitchFailure& failure) {
    FileInfo now;
    FileInfo moved;
    const Lookup target_there = entry_info(plan.target, now);
    const Lookup backup_there =
        target_there == Lookup::missing ? entry_info(plan.backup, moved) : Lookup::missing;
    const bool older_there_still = before.older_found && !before.older_is_original && !older_lost;
    if (backup_there != Lookup::found || (older_there_still && moved.id == before.older.id)) {
        return PutBack::not_needed;
    }
    failure.target_changed = moved.id != plan.original;
    if (!MoveFileExW(wide.backup.c_str(), wide.target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        // The original stays under the backup name, the ready file beside
        // it: the next run finishes the switch.
        failure.name = plan.backup;
        failure.error_number = errno_from_win32(GetLastError());
        failure.aftermath = Aftermath::target_missing;
        return PutBack::failed;
    }
    return PutBack::done;
}

// A program that opens a file for a moment (a virus scanner looking at the
// new file) can stop ReplaceFileW. Where it moved nothing, it is tried
// again: while a file is held, for about 3 seconds (BriefHold), and a few
// times where nothing is in the way any more.
class Retries {
public:
    // Waits before another try. false when none is worth it.
    bool another(DWORD culprit_error, bool in_the_way) {
        // A file held, or a hold that has just ended: the violation itself
        // says so.
        if (hold_.wait_after(culprit_error)) {
            return true;
        }
        if (in_the_way || quick_tries_ >= ATTEMPTS) {
            return false;
        }
        Sleep(static_cast<DWORD>(20 * quick_tries_));
        ++quick_tries_;
        return true;
    }

private:
    static constexpr int ATTEMPTS = 3;
    BriefHold hold_;
    int quick_tries_ = 1; // with nothing in the way
};

// The switch did not happen: the attributes go back, and the name of the
// original taken away from the backup name, if it was.
void give_up(const WideNames& wide, const Before& before, bool older_lost, Cleared& cleared,
             SwitchFailure& failure) {
    cleared.target.restore();
    if (older_lost) {
        cleared.older.let_go();
    } else {
        cleared.older.restore();
    }
    // true when the older backup is as it was.
    const bool older_kept = before.older_is_original &&
                            CreateHardLinkW(wide.backup.c_str(), wide.target.c_str(), nullptr) != 0;
    if ((older_lost || before.older_is_original) && !older_kept) {
        failure.aftermath = before.older_found ? Aftermath::backup_lost : Aftermath::unchanged;
    }
}

// ReplaceFileW, tried again where it moved nothing. One that stopped halfway
// is not tried again.
bool replace_with_retries(const SwitchPlan& plan, const WideNames& wide, const Before& before,
                          Cleared& cleared, SwitchFailure& failure) {
    Retries retries;
    bool older_lost = false; // an attempt stopped between the renames
    while (!replace(wide)) {
        const DWORD error = GetLastError();
        DWORD culprit_error = error;
        const bool in_the_way = find_culprit(plan, wide.target, wide.backup, wide.ready, error,
                                             failure.name, failure.error_number, culprit_error);
        bool halfway = stopped_halfway(error);
        const PutBack put_back = put_back_half_done(plan, wide, before, older_lost, failure);
        if (put_back == PutBack::failed) {
            cleared.let_go();
            return false;
        }
        if (put_back == PutBack::done) {
            older_lost = before.older_found;
            halfway = true;
        }
        if (halfway || !retries.another(culprit_error, in_the_way)) {
            give_up(wide, before, older_lost, cleared, failure);
            return false;
        }
    }
    return true;
}

// After the replace: the original must be what went to the backup name.
// Another file took the target name after the last look, and went to the
// backup name in its place: it gets the target name back, over the new
// file, which would go anyway. The older backup it replaced is gone.
bool check_what_moved(const SwitchPlan& plan, const WideNames& wide, const Before& before,
                      SwitchFailure& failure) {
    if (is_regular_file_with_id(wide.backup, plan.original)) {
        return true;
    }
    failure.target_changed = true;
    failure.name = plan.target;
    if (MoveFileExW(wide.backup.c_str(), wide.target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        failure.aftermath = before.older_found ? Aftermath::backup_lost : Aftermath::unchanged;
        return false;
    }
    // The names stay switched around the other file: the target is patched,
    // and the backup holds what stood under the target name last.
    failure.error_number = errno_from_win32(GetLastError());
    failure.aftermath = Aftermath::switched;
    return false;
}

// The patched target read-only as the original was, the record gone.
bool finish_switch(const SwitchPlan& plan, const WideNames& wide, const Before& before,
                   SwitchFailure& failure) {
    if (before.read_only && !(set_attributes(wide.target, before.kept | FILE_ATTRIBUTE_ARCHIVE) &&
                              set_attributes(wide.backup, before.target_attributes))) {
        return failure.failed_at(plan.target, errno_from_win32(GetLastError()),
                                 Aftermath::switched);
    }
    if (!plan.record.empty() && delete_file(plan.record) == Deletion::failed) {
        return failure.failed_at(plan.record, errno, Aftermath::record_left);
    }
    return true;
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
    WideNames wide;
    Before before;
    if (!wide_names(plan, wide, failure) || !look_before(plan, wide, before, failure)) {
        return false;
    }
    Cleared cleared;
    if (!make_way(plan, wide, before, cleared, failure) ||
        !replace_with_retries(plan, wide, before, cleared, failure)) {
        return false;
    }
    cleared.let_go();
    failure = {};
    return check_what_moved(plan, wide, before, failure) &&
           finish_switch(plan, wide, before, failure);
}

} // namespace platform
